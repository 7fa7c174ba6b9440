// ecfd.js: sells receipts through ecfd from a web page (an ES module, no
// build step). Every receipt gets a fresh Idempotency-Key; on a network
// error, a time-out or an answer that is not final yet the same receipt is
// sent again under the same key until ecfd gives a final answer, so a
// receipt is printed once however often it is sent.
//
//   import { Ecfd, EcfdError } from "./ecfd.js";
//   const ecfd = new Ecfd("http://127.0.0.1:8765");
//   try {
//     const answer = await ecfd.sell("caixa1", receipt); // printed
//   } catch (e) {
//     // e.state "not-printed" or "attention" (final: sell again under a
//     // new key, or call a person), e.problem says why; e.status 0: no
//     // final answer within giveUpMs, send e.problem.key again later.
//   }

export class EcfdError extends Error {
  constructor(status, problem) {
    super((problem && (problem.detail || problem.title)) || "ecfd answered " + status);
    this.name = "EcfdError";
    this.status = status;
    this.problem = problem || null;
    this.state = (problem && problem.state) || null;
  }
}

const FINAL_STATES = new Set(["printed", "not-printed", "attention", "cancelled"]);

// Whether an answer's body is final for its key: ecfd's journal holds it and
// the same key always gets it again. Its `state` says so ("printed",
// "not-printed", "attention", "cancelled": printed, then cancelled), unless it carries `final: false`: refused
// before anything was recorded (the queue was full, the printer could not
// be used, the journal not written), the same key may go again. "pending",
// or no state at all, is not final either.
export function isFinal(body) {
  return !!body && typeof body === "object" && FINAL_STATES.has(body.state) && body.final !== false;
}

export function newKey() {
  if (globalThis.crypto && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export class Ecfd {
  // base: where ecfd listens. Options: token (Bearer, when ecfd wants one),
  // timeoutMs (one attempt), retryMs (pause between attempts when ecfd
  // names none), giveUpMs (stop retrying; the receipt may still print: its
  // key is in the error, send it again later), fetch (a fetch to use).
  constructor(base = "http://127.0.0.1:8765", options = {}) {
    this.base = base.replace(/\/+$/, "");
    this.token = options.token || null;
    this.timeoutMs = options.timeoutMs ?? 30000;
    this.retryMs = options.retryMs ?? 1000;
    this.giveUpMs = options.giveUpMs ?? 10 * 60 * 1000;
    this.fetch = options.fetch || globalThis.fetch.bind(globalThis);
  }

  headers(extra = {}) {
    const h = { ...extra };
    if (this.token) h["Authorization"] = "Bearer " + this.token;
    return h;
  }

  // One request with a time-out; resolves to {status, headers, body}.
  async request(method, path, body, headers = {}) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), this.timeoutMs);
    try {
      const init = { method, headers: this.headers(headers), signal: abort.signal };
      if (body !== undefined) {
        init.body = JSON.stringify(body);
        init.headers["Content-Type"] = "application/json";
      }
      const r = await this.fetch(this.base + path, init);
      const text = await r.text();
      let parsed = null;
      try {
        parsed = text ? JSON.parse(text) : null;
      } catch (e) {
        parsed = text;
      }
      return { status: r.status, headers: r.headers, body: parsed };
    } finally {
      clearTimeout(timer);
    }
  }

  // Sells one receipt: resolves with ecfd's answer (its body, with the key)
  // once the receipt printed. Rejects with EcfdError at once on any other
  // final answer (e.state "not-printed" or "attention"; e.problem says why:
  // paper out, refused, a conflict naming the key's own receipt) and on a
  // refusal of the request (4XX); after giveUpMs without a final answer,
  // with status 0. Only answers that are not final are sent again.
  // options.key: the key to use (a receipt being sent again after a
  // restart of the page); options.onAttempt(n, key, why) reports retries.
  async sell(printer, receipt, options = {}) {
    const key = options.key || newKey();
    const path = "/printers/" + encodeURIComponent(printer) + "/receipts";
    const start = Date.now();
    let why = null;
    for (let attempt = 1; ; attempt++) {
      if (options.onAttempt) options.onAttempt(attempt, key, why);
      let wait = this.retryMs;
      try {
        const r = await this.request("POST", path, receipt, { "Idempotency-Key": key });
        const b = r.body && typeof r.body === "object" ? r.body : {};
        if (r.status >= 200 && r.status < 300 && b.state === "printed") return { ...b, key };
        // Final and not printed (for this document): the same key would
        // only get the same answer again.
        if (isFinal(b)) throw new EcfdError(r.status, { ...b, key });
        const retryable = r.status === 202 || r.status === 408 || r.status === 429 || r.status >= 500;
        if (!retryable) throw new EcfdError(r.status, { ...b, key });
        const after = Number(r.headers.get("Retry-After"));
        if (after > 0) wait = Math.min(after * 1000, 30000);
        why = "answer " + r.status + (b.state ? " " + b.state : "");
      } catch (e) {
        if (e instanceof EcfdError) throw e;
        // A network error or our time-out: the receipt may be printing.
        why = e && e.name === "AbortError" ? "time-out" : "network error";
      }
      if (Date.now() - start + wait > this.giveUpMs)
        throw new EcfdError(0, { title: "No final answer yet", detail: "send key " + key + " again", key });
      await sleep(wait);
    }
  }

  async printers() {
    const r = await this.request("GET", "/printers");
    if (r.status !== 200) throw new EcfdError(r.status, r.body);
    return r.body.printers;
  }
}
