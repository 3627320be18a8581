"""How figures are written, and the report they are written into."""
import statistics


def fmt(value):
    return f"{value:.0f}" if value >= 100 else f"{value:.1f}" if value >= 10 else f"{value:.2f}"


def median(values):
    return statistics.median(values) if values else None


def figure(values, unit):
    """The median of the rounds with its spread: half the range, in percent of the median."""
    if not values:
        return "-"
    m = median(values)
    spread = (max(values) - min(values)) / 2 / m * 100 if m else 0
    return f"{fmt(m)} {unit} ±{spread:.0f}%"


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "-"


def rounds_text(values):
    return " ".join(fmt(v) for v in values) or "-"


LINE = "{:<38} {:>20} {:>20} {:>7} {:>8}  {:<6} {:>20} {:>10}  {}"


class Report:
    """The report's lines, printed as they come and kept for the result file."""

    def __init__(self, echo=True):
        self.lines, self.echo = [], echo

    def print(self, text=""):
        for line in text.split("\n"):
            self.lines.append(line)
            if self.echo:
                print(line, flush=True)

    def row(self, *cells):
        self.print(LINE.format(*cells, *[""] * (9 - len(cells))).rstrip())

    def text(self):
        return "\n".join(self.lines) + "\n"
