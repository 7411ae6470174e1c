// SPDX-License-Identifier: MIT
// The page of zumf serve: everything through the JSON API of the same server, the token in the
// Authorization header (kept in sessionStorage, for this tab only), nothing fetched elsewhere.
"use strict";

const TOKEN_KEY = "zumf-token";
const RETRY_MS = 3000;
const BYTES_PER_PAGE = 28;

const state = { port: null, portReadOnly: false, rom: null, stream: null, alarms: new Set(), retry: null };

const $ = (id) => document.getElementById(id);

function element(tag, props, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children) node.append(child);
  return node;
}

function say(text, kind) {
  const status = $("status");
  status.textContent = text || "";
  status.className = "status " + (kind || "note");
}

// A failure the page tells plainly: the server gone, the port busy, or the server's error object.
class ApiError extends Error {
  constructor(status, document, gone) {
    const error = (document && document.error) || {};
    super(gone ? "The server went away: it does not answer." : error.message || "request failed (" + status + ")");
    this.status = status;
    this.error = error;
    this.gone = !!gone;
  }
  get busy() {
    return this.status === 409 && this.error.call === "QXExtendedStartSession";
  }
}

function headers(extra) {
  const h = Object.assign({}, extra || {});
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) h.Authorization = "Bearer " + token;
  return h;
}

async function request(method, path, options) {
  const opts = options || {};
  let response;
  try {
    response = await fetch(path, { method, headers: headers(opts.headers), body: opts.body, cache: "no-store", credentials: "omit" });
  } catch (e) {
    throw new ApiError(0, null, true);
  }
  if (response.status === 401) {
    askToken();
    throw new ApiError(401, { error: { message: "This server wants its token." } });
  }
  const type = response.headers.get("Content-Type") || "";
  if (opts.bytes && response.ok && !type.startsWith("application/json")) return await response.blob();
  let document = null;
  try {
    document = await response.json();
  } catch (e) {
    document = null;
  }
  if (!response.ok) throw new ApiError(response.status, document);
  return document;
}

function api(path) {
  return "/api/v1/ports/" + state.port + path;
}

function devicePath(rest) {
  return api("/devices/" + state.rom + rest);
}

function encodePath(path) {
  return path.split("/").map(encodeURIComponent).join("/");
}

// Shows a failure and, for a busy port or a server gone away, tries again a little later.
function trouble(error, again) {
  if (error.gone) {
    say(error.message + " Trying again every few seconds.", "problem");
  } else if (error.busy) {
    say("Port " + state.port + " is busy: another program or remote session has it. Trying again.", "problem");
  } else {
    say(error.message, "problem");
    return;
  }
  if (again && !state.retry) {
    state.retry = setTimeout(() => {
      state.retry = null;
      again();
    }, RETRY_MS);
  }
}

function askToken() {
  const form = $("token-form");
  if (!form.hidden) return;
  form.hidden = false;
  say("This server wants its token.", "problem");
  $("token").focus();
}

$("token-form").addEventListener("submit", (event) => {
  event.preventDefault();
  sessionStorage.setItem(TOKEN_KEY, $("token").value.trim());
  $("token").value = "";
  $("token-form").hidden = true;
  say("");
  start();
});

// ---- Ports and devices -----------------------------------------------------------------------

async function start() {
  let document;
  try {
    document = await request("GET", "/api/v1/ports");
  } catch (error) {
    trouble(error, start);
    return;
  }
  say("");
  const list = $("port-list");
  list.replaceChildren();
  for (const port of document.ports) {
    const button = element("button", { type: "button", textContent: "Port " + port.name + (port.read_only ? " (read-only)" : "") });
    button.dataset.port = port.name;
    button.addEventListener("click", () => choosePort(port.name, port.read_only));
    list.append(element("li", {}, button));
  }
  if (document.ports.length && !state.port) choosePort(document.ports[0].name, document.ports[0].read_only);
  else if (state.port) loadDevices();
}

function choosePort(name, readOnly) {
  state.port = name;
  state.portReadOnly = readOnly;
  state.rom = null;
  for (const button of $("port-list").querySelectorAll("button"))
    button.setAttribute("aria-current", button.dataset.port === name ? "true" : "false");
  $("port-name").textContent = name;
  $("devices-section").hidden = false;
  $("device-section").hidden = true;
  loadDevices();
  watchEvents();
}

async function loadDevices() {
  let all, alarmed;
  try {
    all = await request("GET", api("/devices"));
    alarmed = await request("GET", api("/devices?alarm=1"));
  } catch (error) {
    trouble(error, loadDevices);
    return;
  }
  if ($("status").classList.contains("problem")) say("");
  state.alarms = new Set(alarmed.devices.map((d) => d.rom));
  const rows = $("device-rows");
  // The list is drawn anew: keyboard focus on a device stays on it.
  const focused = rows.contains(document.activeElement) ? document.activeElement.dataset.rom : null;
  rows.replaceChildren();
  for (const device of all.devices) {
    const alarm = state.alarms.has(device.rom);
    const open = element("button", { type: "button", className: "link mono", textContent: device.rom });
    open.dataset.rom = device.rom;
    open.setAttribute("aria-label", "Device " + device.rom + (alarm ? ", in alarm" : ""));
    open.addEventListener("click", () => chooseDevice(device.rom));
    const row = element("tr", { className: alarm ? "alarm" : "" },
      element("td", {}, open),
      element("td", { className: "mono", textContent: device.family }),
      element("td", { textContent: device.part || "?" }),
      element("td", { textContent: device.description }),
      element("td", {}, alarm ? element("span", { className: "alarm-mark", textContent: "ALARM" }) : ""));
    row.dataset.rom = device.rom;
    rows.append(row);
  }
  if (focused) {
    const again = rows.querySelector('button[data-rom="' + focused + '"]');
    if (again) again.focus();
  }
  if (!all.devices.length) rows.append(element("tr", {}, element("td", { colSpan: 5, textContent: "No device on this port." })));
}

// The event stream, read with fetch so that the token goes in a header (EventSource sends none).
async function watchEvents() {
  if (state.stream) state.stream.abort();
  const controller = new AbortController();
  state.stream = controller;
  const port = state.port;
  let response;
  try {
    response = await fetch(api("/events"), { headers: headers({ Accept: "text/event-stream" }), signal: controller.signal, cache: "no-store" });
  } catch (e) {
    if (controller.signal.aborted) return;
    return streamLost(controller, port);
  }
  if (response.status === 401) return askToken();
  if (!response.ok) {
    $("events-state").textContent = "Live changes are not available (" + response.status + ").";
    return;
  }
  $("events-state").textContent = "Live: arrivals, departures and alarms show as they happen.";
  if (!$("status").textContent.startsWith("Port")) say("");
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const data = block.split("\n").filter((l) => l.startsWith("data:")).map((l) => l.slice(5).trim()).join("\n");
        if (data) onEvent(JSON.parse(data));
      }
    }
  } catch (e) {
    if (controller.signal.aborted) return;
  }
  streamLost(controller, port);
}

function streamLost(controller, port) {
  if (state.stream !== controller || state.port !== port) return;
  $("events-state").textContent = "Live changes stopped.";
  say("The server went away: it does not answer. Trying again every few seconds.", "problem");
  setTimeout(() => {
    if (state.stream === controller) {
      watchEvents();
      loadDevices();
    }
  }, RETRY_MS);
}

let refreshTimer = null;
// A new stream first reports every device present as arrived (and its alarm): only what the
// listing does not show yet is news.
function isNews(event) {
  const shown = !!document.querySelector('#device-rows tr[data-rom="' + event.rom + '"]');
  if (event.event === "arrived") return !shown;
  if (event.event === "left") return shown;
  if (event.event === "alarm") return !state.alarms.has(event.rom);
  return state.alarms.has(event.rom);
}

function onEvent(event) {
  const what = { arrived: "arrived", left: "left", alarm: "raised an alarm", alarm_cleared: "cleared its alarm" }[event.event];
  if (what && event.rom && isNews(event)) say("Device " + event.rom + " " + what + ".", "note");
  // One new listing for a burst of events.
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(loadDevices, 100);
}

// ---- One device ---------------------------------------------------------------------------------

async function chooseDevice(rom) {
  state.rom = rom;
  $("device-rom").textContent = rom;
  $("device-section").hidden = false;
  $("page-hex").textContent = "";
  $("page-verdict").textContent = "";
  let record;
  try {
    record = await request("GET", devicePath(""));
  } catch (error) {
    trouble(error, () => chooseDevice(rom));
    return;
  }
  const dl = $("record");
  dl.replaceChildren();
  const rows = [["Part", record.part + (record.alternate ? " (also " + record.alternate + ")" : "")], ["Description", record.description],
    ["Family", record.family], ["Memory type", record.memory_type + " " + record.memory_type_name], ["Pages", record.pages],
    ["Page length", record.page_length], ["Status pages", record.status_pages], ["Overdrive", record.overdrive ? "yes" : "no"]];
  for (const [name, value] of rows) dl.append(element("dt", { textContent: name }), element("dd", { textContent: String(value) }));
  $("page-number").max = Math.max(0, record.pages - 1);
  const memory = record.memory_type !== 0 && record.pages > 0;
  $("write-forms").hidden = state.portReadOnly || !memory;
  $("device-heading").scrollIntoView({ block: "nearest" });
  if (memory) await loadFiles();
}

async function loadFiles() {
  const tree = $("tree");
  let listing, space;
  try {
    listing = await request("GET", devicePath("/files/?recursive=1"));
    space = await request("GET", devicePath("/space"));
  } catch (error) {
    tree.replaceChildren(element("li", { textContent: error.message }));
    $("space-text").textContent = "";
    if (error.gone || error.busy) trouble(error, loadFiles);
    return;
  }
  showSpace(space);
  showTree(listing.entries);
}

function showSpace(space) {
  const meter = $("space-meter");
  meter.max = space.pages;
  meter.value = space.used_pages;
  $("space-text").textContent = space.used_pages + " of " + space.pages + " pages used, " + space.free_bytes + " bytes free" +
    (space.largest_new_file !== undefined ? "; a new file may hold up to " + space.largest_new_file + " bytes" : "");
}

function showTree(entries) {
  const tree = $("tree");
  tree.replaceChildren();
  const lists = { "": tree };
  for (const entry of entries) {
    const slash = entry.path.replace(/\/$/, "").lastIndexOf("/");
    const parent = slash < 0 ? "" : entry.path.slice(0, slash + 1);
    const into = lists[parent] || tree;
    const item = element("li");
    const line = element("div", { className: "entry" });
    item.append(line);
    if (entry.directory) {
      line.append(element("strong", { textContent: entry.path.slice(parent.length) }));
      line.append(element("span", { className: "size", textContent: "directory" }));
      const sub = element("ul");
      item.append(sub);
      lists[entry.path] = sub;
      if (!state.portReadOnly) line.append(actionButton("Remove", "Remove directory " + entry.path, () => remove(entry.path)));
    } else {
      const name = entry.path.slice(parent.length);
      const download = element("button", { type: "button", className: "link mono", textContent: name });
      download.setAttribute("aria-label", "Download " + entry.path);
      download.addEventListener("click", () => downloadFile(entry.path));
      line.append(download);
      const bytes = entry.pages * BYTES_PER_PAGE;
      line.append(element("span", { className: "size", textContent: entry.pages + (entry.pages === 1 ? " page" : " pages") + ", up to " + bytes + " bytes" }));
      if (!state.portReadOnly) line.append(actionButton("Delete", "Delete " + entry.path, () => remove(entry.path)));
    }
    into.append(item);
  }
  if (!entries.length) tree.append(element("li", { className: "hint", textContent: "No files." }));
}

function actionButton(text, label, action) {
  const button = element("button", { type: "button", className: "danger", textContent: text });
  button.setAttribute("aria-label", label);
  button.addEventListener("click", action);
  return button;
}

async function downloadFile(path) {
  try {
    const blob = await request("GET", devicePath("/files/" + encodePath(path)), { bytes: true });
    const link = element("a", { href: URL.createObjectURL(blob), download: path.split("/").pop() });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  } catch (error) {
    trouble(error);
  }
}

// A write, once confirmed; true when it was done.
async function change(question, method, path, body, done) {
  if (!window.confirm(question)) return false;
  try {
    await request(method, path, { body, headers: body ? { "Content-Type": "application/octet-stream" } : {} });
    say(done, "note");
  } catch (error) {
    trouble(error);
    return false;
  }
  await loadFiles();
  return true;
}

function remove(path) {
  const question = path.endsWith("/") ? "Remove directory " + path + " from " + state.rom + "?" : "Delete " + path + " from " + state.rom + "?";
  return change(question, "DELETE", devicePath("/files/" + encodePath(path.replace(/\/$/, ""))), null, "Removed " + path + ".");
}

$("upload-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const file = $("upload-file").files[0];
  const name = $("upload-name").value.trim();
  if (!file || !name) return;
  const bytes = await file.arrayBuffer();
  if (await change("Write " + file.name + " (" + bytes.byteLength + " bytes) to " + state.rom + " as " + name + "?", "PUT",
    devicePath("/files/" + encodePath(name)), bytes, "Wrote " + name + ".")) $("upload-form").reset();
});

$("mkdir-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const name = $("mkdir-name").value.trim();
  if (!name) return;
  if (await change("Make directory " + name + " on " + state.rom + "?", "POST", devicePath("/directories/" + encodePath(name)),
    new ArrayBuffer(0), "Made directory " + name + ".")) $("mkdir-form").reset();
});

$("page-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const page = $("page-number").value;
  const verdict = $("page-verdict");
  const hex = $("page-hex");
  try {
    const read = await request("GET", devicePath("/pages/" + encodeURIComponent(page)));
    verdict.className = "verdict-good";
    verdict.textContent = "Page " + read.page + ": " + read.length + " bytes, " +
      (read.checked === "device CRC" ? "CRC correct (the device's own CRC)" : "read twice and compared: the reads agree") +
      (read.redirected_to ? "; redirected to page " + read.redirected_to : "");
    hex.textContent = hexDump(read.data);
  } catch (error) {
    verdict.className = "verdict-bad";
    const crc = error.error && error.error.name === "ZUMF_TP_DEVICE_CRC";
    verdict.textContent = (crc ? "CRC check failed: " : "") + error.message;
    hex.textContent = "";
    if (error.gone || error.busy) trouble(error);
  }
});

function hexDump(hex) {
  const lines = [];
  for (let offset = 0; offset * 2 < hex.length; offset += 16) {
    const bytes = hex.slice(offset * 2, offset * 2 + 32).match(/../g) || [];
    const text = bytes.map((b) => { const c = parseInt(b, 16); return c >= 32 && c < 127 ? String.fromCharCode(c) : "."; }).join("");
    lines.push(offset.toString(16).toUpperCase().padStart(4, "0") + "  " + bytes.join(" ").padEnd(47) + "  |" + text + "|");
  }
  return lines.join("\n");
}

start();
