// ecfd.js: sells receipts through ecfd from a web page (an ES module, no
// build step). Every receipt gets a fresh Idempotency-Key; on a network
// error, a time-out or an answer that is not final yet the same receipt is
// sent again under the same key until ecfd gives a final answer, so a
// receipt is printed once however often it is sent.
//
//   import { Ecfd } from "./ecfd.js";
//   const ecfd = new Ecfd("http://127.0.0.1:8765");
//   const answer = await ecfd.sell("caixa1", receipt);
//   // answer.state: "printed", "not-printed" or "attention"

export class EcfdError extends Error {
  constructor(status, problem) {
    super((problem && (problem.detail || problem.title)) || "ecfd answered " + status);
    this.name = "EcfdError";
    this.status = status;
    this.problem = problem || null;
  }
}

const FINAL_STATES = new Set(["printed", "not-printed", "attention"]);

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

  // Sells one receipt: resolves with ecfd's final answer (its body, with
  // the key), rejects with EcfdError when ecfd refuses the receipt (it was
  // not printed) or when giveUpMs passed without a final answer.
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
        if (r.status >= 200 && r.status < 300 && FINAL_STATES.has(b.state)) return { ...b, key };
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
