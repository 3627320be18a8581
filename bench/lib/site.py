"""The site every server serves, made in the scratch directory from random bytes."""
import base64
import calendar
import email.utils
import os

MIB = 1 << 20
FIXED_TIME = calendar.timegm((2024, 1, 15, 10, 0, 0))
LAST_MODIFIED = email.utils.formatdate(FIXED_TIME, usegmt=True)
BIG_SIZE, MEDIA_SIZE, SPARSE_SIZE, COLD_SIZE = 100 * MIB, 50 * MIB, 1024 * MIB, 512 * MIB
LISTINGS = {"list": 5000, "list-2k": 2000, "big-dir": 100000}  # directory: empty files in it
# 20 files from 3 KiB to 300 KiB, sizes spread evenly on a log scale.
WEBAPP = [(f"/app/asset-{i:02d}.{('html', 'css', 'js', 'woff2', 'svg', 'webp', 'json')[i % 7]}",
           round(3072 * 100 ** (i / 19))) for i in range(20)]
COLD_PATH = "/cold.bin"  # real bytes on the disk, made only for the neighbours


def write(path, text):
    with open(path, "w") as out:
        out.write(text)
    return path


def write_random(path, size, synced=False):
    with open(path, "wb") as out:
        for offset in range(0, size, MIB):
            out.write(os.urandom(min(MIB, size - offset)))
        if synced:  # clean pages, which the cold download's client can drop from the cache
            out.flush()
            os.fsync(out.fileno())


def make_site(site, scratch, cold=False):
    os.makedirs(f"{site}/app")
    text = base64.b64encode(os.urandom(1024)).decode()
    write(f"{site}/1k.html", "\n".join(text[i:i + 64] for i in range(0, len(text), 64))[:1024])
    for path, size in [("/big.bin", BIG_SIZE), ("/media.mp4", MEDIA_SIZE), *WEBAPP]:
        write_random(site + path, size)
    if cold:
        write_random(site + COLD_PATH, COLD_SIZE, synced=True)
    write(f"{scratch}/webapp.paths", "".join(path + "\n" for path, _ in WEBAPP))
    os.truncate(write(f"{site}/sparse.bin", ""), SPARSE_SIZE)
    for directory, count in LISTINGS.items():
        os.mkdir(f"{site}/{directory}")
        for i in range(1, count + 1):
            os.close(os.open(f"{site}/{directory}/entry-{i:06d}.txt", os.O_CREAT | os.O_WRONLY))
    os.utime(site, (FIXED_TIME, FIXED_TIME))
    for top, directories, files in os.walk(site):
        for name in directories + files:
            os.utime(os.path.join(top, name), (FIXED_TIME, FIXED_TIME))


def filesystem_type(path):
    """The type of the file system that holds `path` (its longest mount point in
    /proc/mounts), such as "ext4" or "tmpfs"."""
    path, best, kind = os.path.realpath(path), "", "unknown"
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind
