// The admin page: printers, the journal's recent receipts and events,
// operations, the line trace of a receipt, the live line and the paper
// roll of emulated printers. Everything comes from this ecfd.
import { Ecfd, newKey } from "/web/ecfd.js";

const ecfd = new Ecfd(location.origin, { timeoutMs: 120000, giveUpMs: 120000 });
const $ = (id) => document.getElementById(id);

// Beyond loopback ecfd wants its token with every request: asked once and
// kept for this tab only.
ecfd.token = sessionStorage.getItem("ecfd-token");
function askToken() {
  $("token-form").hidden = false;
  $("token").focus();
}
$("token-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  ecfd.token = $("token").value;
  sessionStorage.setItem("ecfd-token", ecfd.token);
  $("token-form").hidden = true;
  refresh();
});

function cell(tr, text, cls) {
  const td = document.createElement("td");
  td.textContent = text == null ? "" : String(text);
  if (cls) td.className = cls;
  tr.appendChild(td);
  return td;
}

function say(text) {
  $("message").textContent = text;
}

async function get(path) {
  const r = await ecfd.request("GET", path);
  if (r.status === 401) askToken();
  if (r.status !== 200) throw new Error(path + ": " + ((r.body && r.body.title) || r.status));
  return r.body;
}

let printers = [];

async function operation(id, what) {
  say(id + ": " + what + "...");
  try {
    let r;
    if (what === "status" || what === "settle") {
      // Reading the status settles what the printer left uncertain first.
      r = await ecfd.request("GET", "/printers/" + encodeURIComponent(id));
    } else if (what === "x-reading") {
      r = await ecfd.request("POST", "/printers/" + encodeURIComponent(id) + "/x-reading", {});
    } else if (what === "test receipt") {
      const p = printers.find((x) => x.id === id);
      const pay = { description: "DINHEIRO", amount: "1.00" };
      if (p && p.model === "ecfif32") pay.code = "01";
      const a = await ecfd.sell(id, {
        operator: "ADMIN",
        items: [{ code: "1", description: "TESTE", quantity: "1", unitPrice: "0.01", taxRate: "01", unit: "UN" }],
        payments: [pay], message: "test receipt from the admin page" }, { key: "admin-" + newKey() });
      r = { status: 200, body: a };
    }
    const b = r.body || {};
    say(id + ": " + what + ": " + (r.status >= 400 ? (b.title || r.status) + (b.detail ? " (" + b.detail + ")" : "") : b.state || "done"));
  } catch (e) {
    say(id + ": " + what + ": " + e.message);
  }
  refresh();
}

// A receipt waiting for a person, resolved by one: who, why and (printed)
// the number on the paper. ecfd wants its token for this even on loopback.
async function resolveReceipt(row, state) {
  const by = prompt("Who resolves receipt " + row.key + " as " + state + "?", sessionStorage.getItem("ecfd-by") || "");
  if (!by) return;
  sessionStorage.setItem("ecfd-by", by);
  const note = prompt("Why: what the paper roll shows of receipt " + row.key);
  if (!note) return;
  const body = { state, by, note };
  if (state === "printed") {
    const n = prompt("The receipt number on the paper (empty when it cannot be read)", "");
    if (n === null) return;
    if (n.trim() !== "") body.receiptNumber = Number(n.trim());
  }
  const r = await ecfd.request("POST", "/receipts/" + encodeURIComponent(row.key) + "/resolve", body);
  if (r.status === 401) askToken();
  const b = r.body || {};
  say(row.key + ": " + (r.status === 200 ? "resolved as " + b.state + " by " + b.resolved.by
    : (b.title || r.status) + (b.detail ? " (" + b.detail + ")" : "")));
  refresh();
}

function renderPrinters() {
  const body = $("printers").tBodies[0];
  body.replaceChildren();
  for (const p of printers) {
    const tr = document.createElement("tr");
    tr.dataset.printer = p.id;
    cell(tr, p.id);
    cell(tr, p.model);
    cell(tr, p.port);
    cell(tr, p.state + (p.reason ? ": " + p.reason : ""), "state-" + p.state);
    const s = p.lastStatus;
    cell(tr, s ? s.meaning + " (" + s.code + ")" : "");
    cell(tr, p.queue);
    const td = cell(tr, "");
    for (const what of ["status", "x-reading", "test receipt", "settle"]) {
      const b = document.createElement("button");
      b.textContent = what;
      b.dataset.op = what;
      b.addEventListener("click", () => operation(p.id, what));
      td.appendChild(b);
    }
    body.appendChild(tr);
  }
  for (const sel of [$("live-printer"), $("paper-printer")]) {
    const had = sel.value;
    if (sel.options.length === printers.length) continue;
    sel.replaceChildren();
    for (const p of printers) {
      const o = document.createElement("option");
      o.value = o.textContent = p.id;
      sel.appendChild(o);
    }
    if (had) sel.value = had;
    sel.dispatchEvent(new Event("change"));
  }
}

let chosen = null;

async function showTrace(row) {
  chosen = row.key;
  $("trace-key").textContent = row.key;
  for (const tr of $("receipts").tBodies[0].rows) tr.classList.toggle("chosen", tr.dataset.key === row.key);
  const body = $("trace").tBodies[0];
  body.replaceChildren();
  try {
    const t = await get("/printers/" + encodeURIComponent(row.printer) + "/trace?key=" + encodeURIComponent(row.key));
    for (const f of t.frames) {
      const tr = document.createElement("tr");
      tr.className = "frame";
      cell(tr, f.seq);
      cell(tr, f.event);
      cell(tr, (f.name || "") + (f.code ? " [" + f.code + "]" : ""));
      cell(tr, f.fields ? Object.entries(f.fields).map(([k, v]) => k + "=" + v).join(" ") : "");
      cell(tr, f.reply || "");
      body.appendChild(tr);
    }
    if (!t.frames.length) cell(body.insertRow(), "no frames kept for this receipt");
  } catch (e) {
    cell(body.insertRow(), e.message);
  }
}

// What an event's detail says, in a line: registers before and after for
// documents made outside the service, else the detail as it is.
function eventDetail(ev) {
  const d = ev.detail;
  if (d == null) return "";
  const text = (v) => (typeof v === "object" ? JSON.stringify(v) : String(v));
  if (d.before && d.after) {
    return Object.keys(d.after)
      .map((k) => {
        const was = k in d.before ? text(d.before[k]) : null;
        const now = text(d.after[k]);
        return k + " " + (was !== null && was !== now ? was + " \u2192 " : "") + now;
      })
      .join(", ");
  }
  return typeof d === "string" ? d : JSON.stringify(d);
}

// The journal's latest events, documents made outside the service first.
async function renderEvents() {
  const outside = (await get("/journal/events?kind=outside-document&limit=20")).events;
  const seen = new Set(outside.map((ev) => ev.id));
  const others = (await get("/journal/events?limit=30")).events.filter((ev) => !seen.has(ev.id));
  const body = $("events").tBodies[0];
  body.replaceChildren();
  for (const ev of outside.concat(others)) {
    const tr = document.createElement("tr");
    tr.dataset.kind = ev.kind;
    tr.className = ev.kind === "outside-document" ? "outside" : "";
    cell(tr, ev.at);
    cell(tr, ev.printer);
    cell(tr, ev.kind);
    cell(tr, ev.key);
    cell(tr, ev.by);
    cell(tr, ev.note);
    cell(tr, eventDetail(ev));
    body.appendChild(tr);
  }
  if (!body.rows.length) cell(body.insertRow(), "no events");
}

async function refresh() {
  try {
    printers = (await get("/printers")).printers;
    renderPrinters();
    const rows = (await get("/journal?limit=50")).receipts;
    const body = $("receipts").tBodies[0];
    body.replaceChildren();
    for (const r of rows) {
      const tr = document.createElement("tr");
      tr.dataset.key = r.key;
      tr.className = r.state + (r.key === chosen ? " chosen" : "");
      cell(tr, r.created);
      cell(tr, r.printer);
      cell(tr, r.state === "pending" ? "uncertain" : r.state, r.state === "pending" ? "uncertain" : "");
      cell(tr, r.receiptNumber);
      cell(tr, r.total);
      cell(tr, r.outcome);
      cell(tr, r.key);
      const actions = cell(tr, "");
      if (r.state === "attention") {
        for (const state of ["printed", "not-printed"]) {
          const b = document.createElement("button");
          b.textContent = state === "printed" ? "printed" : "not printed";
          b.dataset.resolve = state;
          b.addEventListener("click", (ev) => { ev.stopPropagation(); resolveReceipt(r, state); });
          actions.appendChild(b);
        }
      }
      tr.addEventListener("click", () => showTrace(r));
      body.appendChild(tr);
    }
    await renderEvents();
    $("updated").textContent = "updated " + new Date().toLocaleTimeString();
    document.body.dataset.loaded = "1";
  } catch (e) {
    say(e.message);
  }
}

let live = null;
$("live-printer").addEventListener("change", () => {
  if (live) live.close();
  const id = $("live-printer").value;
  if (!id) return;
  $("live").textContent = "";
  live = new EventSource("/printers/" + encodeURIComponent(id) + "/line");
  live.onmessage = (ev) => {
    let f;
    try { f = JSON.parse(ev.data); } catch (e) { return; }
    const line = f.seq + " " + f.event + " " + (f.name || "") + (f.reply ? " -> " + f.reply : "") + "\n";
    const pre = $("live");
    pre.textContent = (pre.textContent + line).split("\n").slice(-200).join("\n");
    pre.scrollTop = pre.scrollHeight;
  };
  // An event stream carries no token: the live line is for loopback.
  live.onerror = () => { live.close(); live = null; $("live").textContent = "(no live line for this printer here)"; };
});

async function paper() {
  const id = $("paper-printer").value;
  if (!id) return;
  const r = await ecfd.request("GET", "/printers/" + encodeURIComponent(id) + "/paper");
  $("paper").textContent = r.status === 200 ? r.body : "(no paper roll: not an emulated printer)";
  $("paper").scrollTop = $("paper").scrollHeight;
}
$("paper-printer").addEventListener("change", paper);

refresh();
setInterval(() => { refresh(); paper(); }, 3000);
