// Notes kept in local storage: write, list, remove.
"use strict";

const kStorageKey = "quillmarrow.notes";
const kMaxLength = 500;

function loadNotes() {
  try {
    const notes = JSON.parse(localStorage.getItem(kStorageKey) || "[]");
    return Array.isArray(notes) ? notes : [];
  } catch (error) {
    return [];
  }
}

function saveNotes(notes) {
  try {
    localStorage.setItem(kStorageKey, JSON.stringify(notes));
  } catch (error) {
    // Storage may be full or switched off; the notes stay on screen for this session.
  }
}

function noteItem(note, onRemove) {
  const item = document.createElement("li");
  const text = document.createElement("span");
  text.className = "text";
  text.textContent = note.text;
  const time = document.createElement("time");
  time.dateTime = new Date(note.created).toISOString();
  time.textContent = new Date(note.created).toLocaleString();
  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "link";
  remove.title = "Remove this note";
  remove.textContent = "\u00d7";
  remove.addEventListener("click", onRemove);
  item.append(text, time, remove);
  return item;
}

function render(notes) {
  const list = document.getElementById("note-list");
  list.replaceChildren(...notes.map((note, index) => noteItem(note, () => {
    notes.splice(index, 1);
    saveNotes(notes);
    render(notes);
  })));
  document.getElementById("note-total").textContent = String(notes.length);
  document.getElementById("note-empty").hidden = notes.length > 0;
}

function showClock() {
  document.getElementById("clock").textContent = "\u00b7 " + new Date().toLocaleTimeString();
}

function start() {
  const notes = loadNotes();
  const form = document.getElementById("note-form");
  const input = document.getElementById("note-text");
  const count = document.getElementById("note-count");

  input.addEventListener("input", () => {
    count.textContent = `${input.value.length} / ${kMaxLength}`;
  });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const text = input.value.trim();
    if (text === "") return;
    notes.unshift({ text: text.slice(0, kMaxLength), created: Date.now() });
    saveNotes(notes);
    render(notes);
    input.value = "";
    count.textContent = `0 / ${kMaxLength}`;
    input.focus();
  });

  render(notes);
  showClock();
  setInterval(showClock, 1000);
  input.focus();
}

start();
