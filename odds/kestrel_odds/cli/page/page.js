// The page of kestrel-odds serve: the inputs of a setting, and every figure
// of it as the server's JSON API answers it (/api/odds, /api/season,
// /api/sweep). Each input sends its text as typed: the server reads it with
// the command's own parser and checks it with the engine's one check, and a
// refusal comes back as the command's line, shown beside the input it is
// about. A figure is drawn from the field of the answer that holds it: a
// field the answer lacks is not shown, and one the page does not know is
// listed under "more figures".
"use strict";

// ---- The inputs ---------------------------------------------------------------------------

// Each a slider over a log scale from min to max, with a number box that
// takes any text; `optional` is what an empty box means.
const SLIDERS = [
  {field: "base_unit", label: "base unit", min: 0.01, max: 100, start: "0.1"},
  {field: "initial_balance", label: "balance", min: 1, max: 100000, start: "200"},
  {field: "goal", label: "goal (profit aimed at)", min: 0.01, max: 10000, start: "20"},
  {field: "max_loss", label: "loss limit", min: 0.01, max: 100000, start: "100"},
  {field: "max_street", label: "table limit (units per street, live rules)", min: 1, max: 100000, start: "",
   optional: "no table limit", whole: true, live: true},
  {field: "runs", label: "runs in a season", min: 1, max: 100000, start: "20", whole: true},
  {field: "bankroll", label: "bankroll for the season", min: 1, max: 1000000, start: "300", optional: "none"},
];
const FIELDS = ["rules", ...SLIDERS.map((s) => s.field)];
const STEPS = 1000;
// The settings around the current one that the heatmap shows.
const AROUND = [-4, -3, -2, -1, 0, 1, 2, 3, 4];

const state = {};
let names = {};  // outcome text -> its plain name, from /api/
let round = 0;  // the inputs' changes so far: each a round of requests
let pending = null;  // the AbortController of the round in flight
const refusals = {odds: {}, season: {}};  // endpoint -> field -> the command's line
const drawn = {odds: null, season: null, sweep: null};  // endpoint -> the question its figures answer
const $ = (id) => document.getElementById(id);

function toPosition(spec, value) {
  const v = Number(value);
  if (!Number.isFinite(v) || v <= 0) return 0;
  const share = Math.log(v / spec.min) / Math.log(spec.max / spec.min);
  return Math.round(Math.min(1, Math.max(0, share)) * STEPS);
}

function fromPosition(spec, position) {
  const v = spec.min * Math.pow(spec.max / spec.min, position / STEPS);
  if (spec.whole) return String(Math.round(v));
  // Three significant digits, at most two decimals: an amount a player would set.
  return String(Number(Math.max(spec.min, Number(v.toPrecision(3))).toFixed(2)));
}

function buildInputs() {
  const box = $("sliders");
  for (const spec of SLIDERS) {
    const row = document.createElement("div");
    row.className = "input";
    row.dataset.field = spec.field;
    row.innerHTML = `<label for="${spec.field}">${spec.label}</label>
      <input type="range" id="${spec.field}-slider" min="0" max="${STEPS}" step="1" aria-label="${spec.label}">
      <input type="text" id="${spec.field}" name="${spec.field}" inputmode="decimal" spellcheck="false"
        ${spec.optional ? `placeholder="${spec.optional}"` : ""}>
      <output class="refusal" for="${spec.field}"></output>`;
    box.appendChild(row);
    const slider = row.querySelector("input[type=range]");
    const text = row.querySelector("input[type=text]");
    slider.addEventListener("input", () => {
      text.value = fromPosition(spec, Number(slider.value));
      changed(spec.field, text.value);
    });
    text.addEventListener("input", () => {
      slider.value = toPosition(spec, text.value);
      changed(spec.field, text.value);
    });
  }
  $("rules").addEventListener("change", () => changed("rules", $("rules").value));
}

function showInputs() {
  $("rules").value = state.rules;
  for (const spec of SLIDERS) {
    $(spec.field).value = state[spec.field];
    $(spec.field + "-slider").value = toPosition(spec, state[spec.field]);
    const off = spec.live && state.rules !== "live";
    $(spec.field).disabled = off;
    $(spec.field + "-slider").disabled = off;
  }
}

function readAddress() {
  const query = new URLSearchParams(location.search);
  state.rules = query.get("rules") || "simulator";
  for (const spec of SLIDERS) state[spec.field] = query.has(spec.field) ? query.get(spec.field) : spec.start;
}

function writeAddress() {
  const query = new URLSearchParams();
  for (const field of FIELDS) if (state[field] !== "") query.set(field, state[field]);
  history.replaceState(null, "", "?" + query.toString());
}

function changed(field, value) {
  state[field] = value.trim();
  if (field === "rules") showInputs();
  update(performance.now());
}

function setCell(baseUnit, goal) {
  state.base_unit = baseUnit;
  state.goal = goal;
  showInputs();
  update(performance.now());
}

// ---- Asking the server ----------------------------------------------------------------------

function setting() {
  const query = new URLSearchParams();
  for (const field of ["base_unit", "initial_balance", "goal", "max_loss", "rules"]) query.set(field, state[field]);
  if (state.rules === "live" && state.max_street !== "") query.set("max_street", state.max_street);
  return query;
}

class Refusal extends Error {
  constructor(answer) {
    super(answer.error);
    this.field = answer.field;
  }
}

// The answers dropped (their fetch aborted) because the input changed again.
window.kestrelDropped = [];

// An answer with its progress told in `card` as it comes; the result, or a Refusal.
async function ask(path, query, card, signal) {
  query.set("progress", "1");
  try {
    return await answer(await fetch(`${path}?${query}`, {signal, headers: {"Accept": "application/x-ndjson"}}), card);
  } catch (error) {
    if (error.name === "AbortError") window.kestrelDropped.push(`${path}?${query}`);
    throw error;
  }
}

async function answer(response, card) {
  if (!response.ok) throw new Refusal(await response.json());
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const progress = card.querySelector(".progress");
  let held = "", last = null;
  try {
    for (;;) {
      const {value, done} = await reader.read();
      if (done) break;  // (read to its end, so that the answer is whole, not cut off)
      held += decoder.decode(value, {stream: true});
      let end;
      while ((end = held.indexOf("\n")) >= 0) {
        last = JSON.parse(held.slice(0, end));
        held = held.slice(end + 1);
        if ("progress" in last) {
          progress.hidden = false;
          progress.textContent = `${last.stage}: ${Math.round(100 * last.progress)} %`;
        }
      }
    }
  } finally {
    progress.hidden = true;
  }
  if (last && "result" in last) return last.result;
  if (last && "error" in last) throw new Refusal(last);
  throw new Error("the answer ended early");
}

function update(started) {
  writeAddress();
  if (pending) pending.abort();  // the answers still coming are of a setting gone
  const controller = new AbortController();
  pending = controller;
  const mine = ++round;
  document.body.dataset.ready = "0";
  const signal = controller.signal;
  // An answer is asked for again only when its question changed (the season's inputs leave the run's alone).
  const again = (name, query, card, draw, fail) => {
    if (query === null) {
      drawn[name] = null;
      return fail(null);
    }
    if (drawn[name] === query.toString()) return Promise.resolve();
    drawn[name] = null;
    const asked = query.toString();
    return ask(`/api/${name}`, query, card, signal).then(
      (found) => { drawn[name] = asked; return draw(found); },
      (error) => { drawn[name] = null; return fail(error); });
  };
  const work = [
    again("odds", oddsQuery(), $("run"), (odds) => { refusals.odds = {}; return drawOdds(odds); },
      (error) => refused("odds", error, [$("run"), $("risk"), $("best")])),
    again("season", seasonQuery(), $("season"),
      (season) => { refusals.season = {}; $("season-refused").textContent = ""; return drawSeason(season); },
      (error) => refused("season", error, [$("season")])),
    again("sweep", sweepQuery(), $("sweep"), (sweep) => { $("sweep-refused").textContent = ""; return drawSweep(sweep); },
      (error) => {
        if (error === null) return noSweep();
        if (error.name === "AbortError") throw error;
        $("sweep-refused").textContent = error.message;
        $("sweep").classList.add("stale");
      }),
  ];
  Promise.all(work).then(() => {
    if (mine !== round) return;
    pending = null;
    requestAnimationFrame(() => {
      const ms = performance.now() - started;
      window.kestrelTiming = {round: mine, ms};
      $("timing").textContent = `every figure updated ${ms.toFixed(0)} ms after the change`;
      document.body.dataset.round = String(mine);
      document.body.dataset.ready = "1";
    });
  }, (error) => {
    if (error.name !== "AbortError") throw error;
  });
}

function oddsQuery() {
  const query = setting();
  query.set("curves", "1");
  return query;
}

function noSweep() {
  $("sweep-refused").textContent = "no settings around it: the base unit and the goal are not both above zero";
  $("sweep").classList.add("stale");
}

function seasonQuery() {
  const query = setting();
  query.set("runs", state.runs);
  if (state.bankroll !== "") query.set("bankroll", state.bankroll);
  query.set("curves", "1");
  return query;
}

// The values of one axis of the heatmap, each once, in order (as the sweep's JSON writes them).
function nearby(values) {
  return [...new Set(values.filter((v) => Number.isFinite(v) && v > 0).map(String))].sort((a, b) => Number(a) - Number(b));
}

// The sweep over base unit x goal around the setting, or null while either is not a number.
function sweepQuery() {
  const baseUnit = Number(state.base_unit), goal = Number(state.goal);
  if (!(baseUnit > 0) || !(goal > 0) || !Number.isFinite(baseUnit) || !Number.isFinite(goal)) return null;
  const query = setting();
  for (const field of ["base_unit", "goal", "max_loss"]) query.delete(field);
  query.set("base_units", nearby(AROUND.map((k) => k === 0 ? baseUnit
    : Number((baseUnit * Math.pow(2, k / 2)).toPrecision(3)))).join(","));
  query.set("goals", nearby(AROUND.map((k) => k === 0 ? goal : Number((goal * (1 + k / 5)).toPrecision(3)))).join(","));
  query.set("max_losses", state.max_loss);
  return query;
}

function refused(endpoint, error, cards) {
  if (error.name === "AbortError") throw error;
  for (const card of cards) card.classList.add("stale");
  if (!(error instanceof Refusal)) {
    $("general").textContent = String(error.message || error);
    return;
  }
  refusals[endpoint] = error.field ? {[error.field]: error.message} : {"": error.message};
  showRefusals();
  if (endpoint === "season" && !error.field) $("season-refused").textContent = error.message;
}

function showRefusals() {
  const all = {...refusals.season, ...refusals.odds};
  for (const output of document.querySelectorAll("#inputs output.refusal")) {
    output.textContent = all[output.htmlFor.value] || "";
  }
  $("general").textContent = all[""] || "";
}

// ---- Figures as text -------------------------------------------------------------------------

const percent = (p) => p === null || p === undefined ? "none" : `${(100 * p).toFixed(4)} %`;
const money = (x) => { const s = Number(x).toFixed(2); return s === "-0.00" ? "0.00" : s; };
// A value at risk and its expected shortfall (losses positive), as the command words them.
const loss = (x) => (x >= 0 ? `a loss of ${money(x)}` : `a gain of ${money(-x)}`);
const tailWords = (v, es) => `${loss(v)} (expected shortfall ${es >= 0 ? money(es) : loss(es)})`;
const signed = (x) => (x >= 0 ? "+" : "-") + money(Math.abs(x));
const outcomeName = (text) => names[text] && names[text] !== text ? `${names[text]} (${text})` : text;

// Rows of [name, text, value, key]: a table of figures, each value held in
// data-value (what the answer said) beside its text.
function rows(table, items) {
  table.replaceChildren();
  for (const [name, shown, value, key] of items) {
    const row = table.insertRow();
    row.insertCell().textContent = name;
    const cell = row.insertCell();
    cell.textContent = shown;
    if (value !== undefined) cell.dataset.value = JSON.stringify(value);
    if (key) cell.dataset.key = key;
  }
}

// The fields a document holds that the page draws itself; the others go to "more figures".
const KNOWN = {
  odds: ["version", "settings", "goal_outcome", "outcomes", "p_goal", "initial_balance", "expected_balance",
    "expected_change", "expected_spins", "eligible", "ineligible", "band", "search", "risk", "curves",
    "expected_staked", "house_take", "table_gap", "beyond_table", "beyond_table_why", "beyond_table_line",
    "live_rules", "best_play"],
  risk: ["drawdown", "falls", "spins", "value_at_risk", "refused"],
  best_play: ["p_goal", "p_best", "efficiency", "p_bold_even", "bound", "start_bet", "table_limit_units", "states",
    "residual", "refused"],
  season: ["version", "settings", "runs", "p_ahead", "p_even", "p_behind", "expected_total", "quantiles",
    "value_at_risk", "bankroll_for", "bankroll", "stopping_refused", "curves", "run", "live_rules", "eligible",
    "ineligible"],
};
const more = {odds: [], risk: [], best_play: [], season: []};

function unknown(kind, found) {
  more[kind] = Object.keys(found).filter((key) => !KNOWN[kind].includes(key)).map((key) => [key, found[key]]);
  const all = [...more.odds, ...more.risk, ...more.best_play, ...more.season];
  const box = $("more-figures");
  box.replaceChildren(...all.map(([key, value]) => {
    const part = document.createElement("div");
    part.className = "more";
    part.dataset.key = key;
    const title = document.createElement("h3");
    title.textContent = key.replace(/_/g, " ");
    part.append(title, shownValue(value));
    return part;
  }));
  $("more").hidden = all.length === 0;
}

// Any JSON value as text, a list or a table.
function shownValue(value) {
  if (Array.isArray(value) && value.length && value.every((v) => v && typeof v === "object" && !Array.isArray(v))) {
    const table = document.createElement("table");
    table.className = "figures";
    const keys = [...new Set(value.flatMap((v) => Object.keys(v)))];
    const head = table.createTHead().insertRow();
    for (const key of keys) head.insertCell().textContent = key.replace(/_/g, " ");
    for (const item of value) {
      const row = table.insertRow();
      for (const key of keys) row.insertCell().append(shownValue(item[key]));
    }
    return table;
  }
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const list = document.createElement("dl");
    for (const [key, item] of Object.entries(value)) {
      const term = document.createElement("dt");
      term.textContent = key.replace(/_/g, " ");
      const description = document.createElement("dd");
      description.append(shownValue(item));
      list.append(term, description);
    }
    return list;
  }
  const span = document.createElement("span");
  span.textContent = value === null || value === undefined ? "none"
    : typeof value === "number" ? String(Number.isInteger(value) ? value : Number(value.toPrecision(8)))
    : Array.isArray(value) ? value.map((v) => typeof v === "object" ? JSON.stringify(v) : String(v)).join(", ")
    : String(value);
  span.dataset.value = JSON.stringify(value);
  return span;
}

// ---- Charts -------------------------------------------------------------------------------------

const CONFIG = {displayModeBar: false, responsive: true};
const FONT = {family: "system-ui, sans-serif", size: 11};

function layout(title, x, y, extra) {
  return Object.assign({
    title: {text: title, font: {size: 12}, x: 0.02}, font: FONT, height: 230, margin: {l: 55, r: 20, t: 30, b: 40},
    xaxis: {title: {text: x}}, yaxis: {title: {text: y}}, showlegend: false, bargap: 0,
    paper_bgcolor: "rgba(0,0,0,0)", plot_bgcolor: "#fff", hovermode: "closest",
  }, extra || {});
}

function line(x, color, dash, label) {
  return {type: "line", xref: "x", yref: "paper", x0: x, x1: x, y0: 0, y1: 1, line: {color, dash, width: 1.5},
    label: {text: label, textposition: "end", font: {size: 10, color}}};
}

function draw(id, data, chartLayout) {
  return Plotly.react($(id), data, chartLayout, CONFIG);
}

// ---- The run and its risk -----------------------------------------------------------------------

function drawOdds(odds) {
  for (const id of ["run", "risk", "best"]) $(id).classList.remove("stale");
  showRefusals();
  const settings = odds.settings;
  const target = Math.round(100 * (odds.initial_balance + settings.goal)) / 100;
  $("heading").textContent = `${settings.rules} rules: base unit ${settings.base_unit}, balance ${settings.initial_balance}, ` +
    `goal +${settings.goal} (balance ${money(target)}), loss limit ${settings.max_loss}` +
    (settings.max_street !== null ? `, table limit ${settings.max_street} units per street`
      : settings.rules === "live" ? ", no table limit" : "");
  const goal = $("p-goal");
  goal.textContent = percent(odds.p_goal);
  goal.dataset.value = JSON.stringify(odds.p_goal);
  const why = $("not-eligible");
  why.hidden = odds.eligible !== false;
  why.textContent = odds.ineligible ? `not eligible: ${odds.ineligible}: a run with this base unit places no stake` : "";
  rows($("outcomes"), Object.entries(odds.outcomes)
    .filter(([text, p]) => p > 0 || text === odds.goal_outcome)
    .map(([text, p]) => [outcomeName(text), percent(p), p, `outcome:${text}`]));
  const items = [];
  if ("expected_balance" in odds) {
    items.push(["expected final balance", `${money(odds.expected_balance)} (${signed(odds.expected_change)} on ` +
      `${money(odds.initial_balance)})`, odds.expected_balance, "expected_balance"]);
  }
  if ("expected_spins" in odds) items.push(["mean number of spins", odds.expected_spins.toFixed(2), odds.expected_spins, "expected_spins"]);
  if (odds.band) {
    items.push([`${settings.rules === "simulator" ? "Kestrel_Percentage's answer" : "the share of such runs won"}, ` +
      `${odds.band.runs} runs`, `${(100 * odds.band.level).toFixed(0)} % of the time within ` +
      `${odds.band.low_percent.toFixed(2)} % .. ${odds.band.high_percent.toFixed(2)} %`,
      [odds.band.low_percent, odds.band.high_percent], "band"]);
  }
  items.push(...tableItems(odds));
  const live = liveRules(odds.live_rules);
  if (live) items.push(["the live rules", live.text, live.value, "live_rules"]);
  rows($("run-figures"), items);
  beyond($("beyond-table"), odds.beyond_table_line);
  drawBest(odds);
  unknown("odds", odds);
  unknown("risk", odds.risk || {});
  unknown("best_play", odds.best_play || {});
  const charts = [];
  const curves = odds.curves || {};
  if (curves.balance_distribution) {
    const bars = curves.balance_distribution;
    charts.push(draw("balance-chart", [{type: "bar", x: bars.map((b) => b[0]), y: bars.map((b) => b[1]),
      marker: {color: "#4c72b0"}, hovertemplate: "final balance %{x:.2f}: %{y:.4%}<extra></extra>"}],
    layout("where the run ends", "final balance", "probability", {shapes: [
      line(odds.initial_balance, "grey", "dot", "start"), line(target, "green", "dashdot", "goal"),
      line(odds.expected_balance, "#c44e52", "dash", "mean")], yaxis: {title: {text: "probability"}, tickformat: ".1%"}})));
  }
  charts.push(...drawRisk(odds));
  return Promise.all(charts);
}

// What a run stakes and what a table keeps of it, and what these rules pay beyond that.
function tableItems(odds) {
  const items = [];
  if ("expected_staked" in odds) {
    items.push(["staked in all, on average", money(odds.expected_staked), odds.expected_staked, "expected_staked"]);
  }
  if ("house_take" in odds) {
    items.push(["a table keeps 1/37 of it (the house's take)", money(odds.house_take), odds.house_take, "house_take"]);
  }
  if (odds.beyond_table && "table_gap" in odds) {
    items.push(["these rules pay beyond a table", `${signed(odds.table_gap)} a run`, odds.table_gap, "table_gap"]);
  }
  return items;
}

// The live rules' run beside the simulator's, where they are worked out: {text, value}, or null.
function liveRules(live, runs) {
  if (!live) return null;
  if (live.refused) return {text: live.refused, value: null};
  const text = runs === undefined
    ? `chance of the goal ${percent(live.p_goal)}, expected change ${signed(live.expected_change)}`
    : `a run reaches the goal ${percent(live.p_goal)}, expected total ${signed(runs * live.expected_change)}`;
  return {text, value: [live.p_goal, live.expected_change]};
}

// The report's one line where the rules pay what a table would not, or nothing.
function beyond(box, line) {
  box.hidden = !line;
  box.textContent = line ? `beyond a table: ${line}` : "";
  box.dataset.value = JSON.stringify(line || null);
}

// The strategy beside the best any plan of one whole-unit bet a spin could do with the same money.
function drawBest(odds) {
  const best = odds.best_play;
  $("best").hidden = !best;
  if (!best) return;
  const limit = best.table_limit_units ? `, at most ${best.table_limit_units} unit${best.table_limit_units === 1 ? "" : "s"} a bet` : "";
  $("best-heading").textContent = `the chance of the goal beside the best with the same money (whole units${limit})`;
  const items = [];
  if (best.refused) items.push(["best plan of one bet a spin", best.refused, null, "best:refused"]);
  if ("p_goal" in best) items.push([`the strategy, ${odds.settings.rules} rules`, percent(best.p_goal), best.p_goal, "best:p_goal"]);
  if ("p_best" in best) {
    items.push(["best plan of one bet a spin", percent(best.p_best), best.p_best, "best:p_best"]);
  }
  if ("efficiency" in best) {
    items.push(["the strategy's share of it (efficiency)", best.efficiency === null ? "none" : `${(100 * best.efficiency).toFixed(1)} %`,
      best.efficiency, "best:efficiency"]);
  }
  if ("p_bold_even" in best) items.push(["bold play on even chances", percent(best.p_bold_even), best.p_bold_even, "best:p_bold_even"]);
  if ("bound" in best) items.push(["no plan of whole-unit bets beats", percent(best.bound), best.bound, "best:bound"]);
  if ("start_bet" in best) {
    const bet = best.start_bet;
    items.push(["the best plan's bet at the start", bet ? `${bet.kind}, ${bet.units} unit${bet.units === 1 ? "" : "s"} (${money(bet.stake)})`
      : "none: no stake is left or allowed", bet, "best:start_bet"]);
  }
  rows($("best-figures"), items);
  const note = $("best-note");
  note.textContent = "states" in best ? `the best plan worked out over ${best.states} balances in whole units (Bellman residual ${Number(best.residual).toExponential(1)})` : "";
  note.dataset.value = JSON.stringify("states" in best ? [best.states, best.residual] : null);
}

function drawRisk(odds) {
  const risk = odds.risk || {};
  const items = [];
  if (risk.refused) items.push(["risk", risk.refused, undefined, "refused"]);
  if (risk.falls) {
    const deepest = risk.falls.deepest;
    items.push(["deepest fall a run can take", deepest.amount > 0
      ? `${money(deepest.amount)} below the start, with a chance of ${percent(deepest.probability)}`
      : "none: the balance never falls below the start", deepest.amount, "deepest"]);
    for (const fall of risk.falls.reached) {
      items.push([`fall reached by at least ${(100 * fall.chance_at_least).toFixed(0)} % of runs`,
        `${money(fall.amount)} below the start (${percent(fall.probability)})`, fall.amount, `reached:${fall.chance_at_least}`]);
    }
  }
  if (risk.drawdown) {
    for (const d of risk.drawdown) {
      items.push([`a fall of ${money(d.amount)} (${(100 * d.share_of_loss_limit).toFixed(0)} % of the loss limit)`,
        percent(d.probability), d.probability, `drawdown:${d.share_of_loss_limit}`]);
    }
  }
  if (risk.spins) items.push(["spins, median / 95th percentile", `${risk.spins.median} / ${risk.spins.p95}`, [risk.spins.median, risk.spins.p95], "spins"]);
  if (risk.value_at_risk) {
    const v = risk.value_at_risk.value_at_risk;
    items.push([`value at risk, ${(100 * risk.value_at_risk.level).toFixed(0)} %`,
      tailWords(v, risk.value_at_risk.expected_shortfall),
      [v, risk.value_at_risk.expected_shortfall], "value_at_risk"]);
  }
  rows($("risk-figures"), items);
  const curves = odds.curves || {};
  const charts = [];
  $("drawdown-chart").hidden = !curves.drawdown_curve;
  $("spins-chart").hidden = !curves.spins_distribution;
  if (curves.drawdown_curve) {
    const falls = curves.drawdown_curve.map(([b, p]) => [odds.initial_balance - b, p]).reverse();
    charts.push(draw("drawdown-chart", [{type: "scatter", mode: "lines", line: {shape: "hv", color: "#8172b3"},
      x: falls.map((f) => f[0]), y: falls.map((f) => f[1]), hovertemplate: "a fall of %{x:.2f} or more: %{y:.4%}<extra></extra>"}],
    layout("how far the balance falls on the way (drawdown)", "fall below the start, at least", "probability",
      {yaxis: {title: {text: "probability"}, range: [0, 1.02], tickformat: ".0%"}})));
  }
  if (curves.spins_distribution) {
    let done = 0;
    const shown = [];
    for (const [n, p] of curves.spins_distribution) {
      if (done >= 0.999) break;
      done += p;
      shown.push([n, p, done]);
    }
    const marks = risk.spins ? [line(risk.spins.median, "grey", "dot", "median"), line(risk.spins.p95, "grey", "dash", "95 %")] : [];
    charts.push(draw("spins-chart", [
      {type: "bar", x: shown.map((s) => s[0]), y: shown.map((s) => s[1]), marker: {color: "#55a868"},
        hovertemplate: "%{x} spins: %{y:.4%}<extra></extra>"},
      {type: "scatter", mode: "lines", x: shown.map((s) => s[0]), y: shown.map((s) => s[2]), yaxis: "y2",
        line: {color: "black", width: 1}, hovertemplate: "ended by %{x} spins: %{y:.4%}<extra></extra>"}],
    layout("how long the run lasts", "spins", "probability", {shapes: marks, margin: {l: 55, r: 45, t: 30, b: 40},
      yaxis: {title: {text: "probability"}, tickformat: ".1%"},
      yaxis2: {overlaying: "y", side: "right", range: [0, 1.02], tickformat: ".0%", showgrid: false}})));
  }
  return charts;
}

// ---- The season -------------------------------------------------------------------------------

function drawSeason(season) {
  $("season").classList.remove("stale");
  showRefusals();
  const items = [];
  for (const [name, key] of [["ahead", "p_ahead"], ["even", "p_even"], ["behind", "p_behind"]]) {
    if (key in season) items.push([name, percent(season[key]), season[key], key]);
  }
  if ("expected_total" in season) items.push(["expected total", signed(season.expected_total), season.expected_total, "expected_total"]);
  if (season.quantiles) {
    items.push([`total, ${season.quantiles.map((q) => `${100 * q.q} %`).join(" / ")}`,
      season.quantiles.map((q) => signed(q.total)).join(" / "), season.quantiles.map((q) => q.total), "quantiles"]);
  }
  const live = liveRules(season.live_rules, season.runs);
  if (live) items.push(["the live rules", live.text, live.value, "season_live_rules"]);
  if (season.value_at_risk) {
    const v = season.value_at_risk.value_at_risk;
    items.push([`value at risk, ${(100 * season.value_at_risk.level).toFixed(0)} %`,
      tailWords(v, season.value_at_risk.expected_shortfall),
      [v, season.value_at_risk.expected_shortfall], "season_value_at_risk"]);
  }
  if (season.stopping_refused) {
    items.push(["bankroll the season needs", `not worked out: ${season.stopping_refused}`, null, "stopping_refused"]);
  }
  for (const b of season.bankroll_for || []) {
    items.push([`bankroll for a ${100 * b.risk} % chance of stopping early`, money(b.bankroll), b.bankroll, `bankroll_for:${b.risk}`]);
  }
  if (season.bankroll) {
    items.push([`with a bankroll of ${money(season.bankroll.bankroll)}: chance of stopping early`,
      percent(season.bankroll.p_stopped), season.bankroll.p_stopped, "p_stopped"]);
    items.push(["runs played on average", `${season.bankroll.expected_runs.toFixed(2)} of ${season.runs}`,
      season.bankroll.expected_runs, "expected_runs"]);
  }
  rows($("season-figures"), items);
  beyond($("season-beyond"), season.run && season.run.beyond_table_line);
  unknown("season", season);
  const curves = season.curves || {};
  const charts = [];
  if (curves.distribution) {
    const d = curves.distribution;
    const width = curves.bar_width;
    // Bars of one round width, each the chance of a total within it; those right of 0 are ahead.
    const bars = (ahead) => {
      const shown = d.filter((t) => (t[0] > 0) === ahead);
      return {type: "bar", x: shown.map((t) => t[0]), y: shown.map((t) => t[1]), width: width,
        marker: {color: ahead ? "#55a868" : "#c44e52"}, name: ahead ? `ahead ${percent(season.p_ahead)}` : "behind or even",
        hovertemplate: `totals %{x:.2f} ± ${money(width / 2)}: %{y:.4%}<extra></extra>`};
    };
    charts.push(draw("total-chart", [bars(false), bars(true)],
    layout(`the total after ${season.runs} runs, in bars of ${money(width)}: ahead (green) ${percent(season.p_ahead)}`,
      "total (currency)", "chance per bar", {
      shapes: [line(0, "grey", "dot", "even"), line(season.expected_total, "#4c4c4c", "dash", "expected")],
      bargap: 0, yaxis: {title: {text: "chance per bar"}, tickformat: ".2%"}})));
  }
  if (curves.stopping && !curves.stopping.length) {
    charts.push(Plotly.purge($("stopping-chart")));  // (no chain to draw: nothing of the last one stays)
  } else if (curves.stopping) {
    const s = curves.stopping;
    const data = [{type: "scatter", mode: "lines", line: {shape: "hv", color: "#4c72b0"}, x: s.map((w) => w[0]),
      y: s.map((w) => w[1]), hovertemplate: "bankroll %{x:.2f}: %{y:.4%}<extra></extra>"}];
    const marked = (season.bankroll_for || []).map((b) => [b.bankroll, b.risk]);
    data.push({type: "scatter", mode: "markers", marker: {color: "#dd8452", size: 7}, x: marked.map((m) => m[0]),
      y: marked.map((m) => m[1]), hovertemplate: "bankroll %{x:.2f}: %{y:.2%}<extra></extra>"});
    if (season.bankroll) {
      data.push({type: "scatter", mode: "markers", marker: {color: "#c44e52", size: 9, symbol: "square"},
        x: [season.bankroll.bankroll], y: [season.bankroll.p_stopped], hovertemplate: "your bankroll %{x:.2f}: %{y:.4%}<extra></extra>"});
    }
    charts.push(draw("stopping-chart", data, layout("the chance of stopping early against the bankroll",
      "bankroll (currency)", "chance of stopping early", {yaxis: {title: {text: "chance of stopping early"},
        range: [-0.02, 1.02], tickformat: ".0%"}})));
  }
  return Promise.all(charts);
}

// ---- The settings around it ----------------------------------------------------------------------

function drawSweep(sweep) {
  $("sweep").classList.remove("stale");
  const bases = sweep.settings.base_units.map(String), goals = sweep.settings.goals.map(String);
  const z = goals.map(() => bases.map(() => null));
  const text = goals.map(() => bases.map(() => "not eligible"));
  // The cells whose rules pay more than a table would, hatched as the command's picture hatches them.
  const hatched = [];
  let hatch = "";
  for (const row of sweep.rows) {
    const i = goals.indexOf(String(row.goal)), j = bases.indexOf(String(row.base_unit));
    if (i < 0 || j < 0) continue;
    z[i][j] = row.p_goal === null ? null : 100 * row.p_goal;
    const pays = row.beyond_table ? `; its rules pay ${signed(row.table_gap)} a run beyond a table` : "";
    text[i][j] = row.not_worked_out ? `not worked out: ${row.not_worked_out}` : row.p_goal === null ? `not eligible: ${row.ineligible}` : `${percent(row.p_goal)}, expected change ${signed(row.expected_change)}${pays}`;
    if (row.p_goal !== null && row.beyond_table && row.table_gap > 0) {
      hatched.push([String(row.base_unit), String(row.goal)]);
      for (const k of [-0.6, -0.3, 0, 0.3, 0.6]) {  // five strokes a cell, up to the right (a cell spans 1 on each axis)
        const x0 = Math.max(-0.5, k - 0.5), x1 = Math.min(0.5, k + 0.5);
        hatch += `M${j + x0},${i + x0 - k} L${j + x1},${i + x1 - k} `;
      }
    }
  }
  const heatmap = $("heatmap");
  heatmap.dataset.baseUnits = JSON.stringify(bases);
  heatmap.dataset.goals = JSON.stringify(goals);
  heatmap.dataset.hatched = JSON.stringify(hatched);
  $("sweep-beyond").hidden = hatched.length === 0;
  const data = [
    {type: "heatmap", x: bases, y: goals, z, text, colorscale: "Viridis", hoverongaps: false, xgap: 1, ygap: 1,
      colorbar: {title: {text: "chance of<br>the goal (%)", font: {size: 10}}, thickness: 12},
      hovertemplate: "base unit %{x}, goal %{y}: %{text}<extra></extra>"},
    {type: "scatter", mode: "markers", x: [String(Number(state.base_unit))], y: [String(Number(state.goal))], hoverinfo: "skip",
      marker: {symbol: "square-open", size: 22, color: "white", line: {width: 2.5, color: "white"}}},
  ];
  return draw("heatmap", data, layout("", "base unit", "goal", {height: 330, margin: {l: 55, r: 10, t: 10, b: 60},
    xaxis: {title: {text: "base unit"}, type: "category"}, yaxis: {title: {text: "goal"}, type: "category"},
    // (a dark stroke under a light one: the hatching reads on every colour of the scale)
    plot_bgcolor: "#ddd", shapes: hatch ? [["rgba(0, 0, 0, 0.45)", 2.6], ["rgba(255, 255, 255, 0.9)", 1]].map(
      ([color, width]) => ({type: "path", xref: "x", yref: "y", path: hatch, layer: "above", line: {color, width}})) : []}));
}

// ---- Start ------------------------------------------------------------------------------------------

async function start() {
  names = (await (await fetch("/api/")).json()).outcome_names;
  buildInputs();
  readAddress();
  showInputs();
  const empty = {xaxis: {visible: false}, yaxis: {visible: false}, paper_bgcolor: "rgba(0,0,0,0)", plot_bgcolor: "rgba(0,0,0,0)"};
  Plotly.newPlot($("heatmap"), [], empty, CONFIG).then((heatmap) => {
    heatmap.on("plotly_click", (event) => {
      const point = event.points.find((p) => p.data.type === "heatmap");
      if (point) setCell(String(point.x), String(point.y));
    });
  });
  update(performance.now());
}

start();
