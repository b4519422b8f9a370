// The parts of the status page: head, style sheet, body and script. The script only reads
// /json/summary, /json/threads, /json/gpus and /json/history of its own origin, and writes text
// with textContent, never as markup. Once the chart is drawn it sets data-ready="1" (and
// data-points, the samples drawn) on the root element.
#pragma once

inline constexpr const char* status_page_head = R"VEK(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>vek status</title>)VEK";

inline constexpr const char* status_page_style = R"VEK(
body{font:14px/1.4 system-ui,sans-serif;margin:0;padding:16px 24px;background:#12161c;color:#dde3ea}
h1{font-size:20px;margin:0 0 12px}h2{font-size:16px;margin:20px 0 8px;color:#9fb3c8}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(170px,1fr));gap:8px}
.card{background:#1c232d;border-radius:6px;padding:8px 10px}
.k{display:block;font-size:12px;color:#8a9aac}.v{font-size:17px;font-weight:600;word-break:break-all}
canvas{background:#1c232d;border-radius:6px;width:100%;max-width:960px;height:auto}
table{border-collapse:collapse;min-width:420px}th,td{padding:4px 10px;text-align:right}
th:first-child,td:first-child{text-align:left}th{color:#8a9aac;font-weight:500}
tbody tr:nth-child(odd){background:#1c232d}
#legend span{margin-right:16px}#legend i{display:inline-block;width:12px;height:12px;margin-right:4px}
#err{color:#ff7b72})VEK";

inline constexpr const char* status_page_body = R"VEK(<body>
<h1><span id="name">vek_gpu</span> <span id="ver"></span> &middot; status</h1>
<p id="err" hidden></p>
<div class="cards">
<div class="card"><span class="k">Algorithm</span><span class="v" id="algo"></span></div>
<div class="card"><span class="k">Pool</span><span class="v" id="pool"></span></div>
<div class="card"><span class="k">Uptime</span><span class="v" id="uptime"></span></div>
<div class="card"><span class="k">CPU hashrate</span><span class="v" id="khs"></span></div>
<div class="card"><span class="k">GPU hashrate</span><span class="v" id="gkhs"></span></div>
<div class="card"><span class="k">Accepted</span><span class="v" id="acc"></span></div>
<div class="card"><span class="k">Rejected</span><span class="v" id="rej"></span></div>
<div class="card"><span class="k">Solutions</span><span class="v" id="solv"></span></div>
<div class="card"><span class="k">Accepted / min</span><span class="v" id="accmn"></span></div>
<div class="card"><span class="k">Difficulty</span><span class="v" id="diff"></span></div>
<div class="card"><span class="k">CPU temperature</span><span class="v" id="temp"></span></div>
</div>
<h2>Hashrate history</h2>
<canvas id="chart" width="960" height="320"></canvas>
<div id="legend"></div>
<h2>Devices</h2>
<table id="devices"><thead><tr><th>Device</th><th>kH/s</th><th>Accepted</th><th>Temp &deg;C</th>
<th>Fan %</th><th>Power W</th></tr></thead><tbody></tbody></table>
<h2>Miner threads</h2>
<table id="threads"><thead><tr><th>Thread</th><th>kH/s</th></tr></thead><tbody></tbody></table>
)VEK";

inline constexpr const char* status_page_script = R"VEK(
"use strict";
const colors = ["#58a6ff", "#f0883e", "#3fb950", "#d2a8ff", "#ff7b72", "#e3b341", "#39c5cf"];
const $ = (id) => document.getElementById(id);
function fmt(v, digits) { return Number(v).toFixed(digits); }
function show(id, text, value) {
  const e = $(id);
  e.textContent = text;
  if (value !== undefined) e.dataset.value = String(value);
}
async function get(path) {
  const r = await fetch(path, {cache: "no-store"});
  if (!r.ok) throw new Error(path + ": HTTP " + r.status);
  return r.json();
}
function row(body, cells) {
  const tr = document.createElement("tr");
  for (const c of cells) {
    const td = document.createElement("td");
    td.textContent = c;
    tr.appendChild(td);
  }
  body.appendChild(tr);
}
function showSummary(s) {
  show("ver", s.ver);
  show("algo", s.algo);
  show("pool", s.pool === "" ? "none" : s.pool);
  show("uptime", fmt(s.uptime, 0) + " s", s.uptime);
  show("khs", fmt(s.khs, 2) + " kH/s", s.khs);
  show("gkhs", fmt(s.gkhs, 2) + " kH/s", s.gkhs);
  show("acc", String(s.acc), s.acc);
  show("rej", String(s.rej), s.rej);
  show("solv", String(s.solv), s.solv);
  show("accmn", fmt(s.accmn, 3), s.accmn);
  show("diff", fmt(s.diff, 6), s.diff);
  show("temp", s.temp > 0 ? fmt(s.temp, 1) + " \u00b0C" : "n/a", s.temp);
}
function showDevices(threads, gpus) {
  // Miner threads 0 .. (GPUs - 1) are the GPU control threads; the CPU threads follow.
  const body = $("devices").tBodies[0];
  body.replaceChildren();
  const cpuThreads = threads.slice(gpus.length);
  const cpu = cpuThreads.reduce((sum, t) => sum + t.khs, 0);
  if (cpuThreads.length > 0)
    row(body, ["CPU (" + cpuThreads.length + (cpuThreads.length === 1 ? " thread)" : " threads)"),
               fmt(cpu, 2), "", "", "", ""]);
  for (const g of gpus)
    row(body, ["GPU " + g.gpu + (g.busid ? " (" + g.busid + ")" : ""), fmt(g.khs, 2), String(g.acc),
               String(g.temp), String(g.fan), fmt(g.pow, 2)]);
  const tbody = $("threads").tBodies[0];
  tbody.replaceChildren();
  for (const t of threads)
    row(tbody, [String(t.cpu) + (t.cpu < gpus.length ? " (GPU control)" : ""), fmt(t.khs, 2)]);
}
function drawChart(history) {
  const canvas = $("chart");
  const ctx = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height, left = 70, right = 16, top = 28, bottom = 34;
  ctx.clearRect(0, 0, w, h);
  const samples = history.samples;
  let maxY = 0, minX = Infinity, maxX = -Infinity;
  for (const s of samples) {
    minX = Math.min(minX, s.uptime);
    maxX = Math.max(maxX, s.uptime);
    for (const v of s.khs) maxY = Math.max(maxY, v);
  }
  if (maxY <= 0) maxY = 1;
  maxY *= 1.1;
  if (!(maxX > minX)) { minX = samples.length ? samples[0].uptime - 1 : 0; maxX = minX + 2; }
  const x = (t) => left + (t - minX) / (maxX - minX) * (w - left - right);
  const y = (v) => h - bottom - v / maxY * (h - top - bottom);
  ctx.strokeStyle = "#3a4654";
  ctx.fillStyle = "#8a9aac";
  ctx.font = "12px sans-serif";
  ctx.lineWidth = 1;
  for (let i = 0; i <= 4; i++) {
    const v = maxY * i / 4;
    ctx.beginPath(); ctx.moveTo(left, y(v)); ctx.lineTo(w - right, y(v)); ctx.stroke();
    ctx.fillText(fmt(v, 2), 6, y(v) + 4);
  }
  ctx.fillText("kH/s", 6, 14);
  ctx.fillText("uptime " + fmt(minX, 0) + " s", left, h - 10);
  ctx.fillText(fmt(maxX, 0) + " s", w - right - 50, h - 10);
  const legend = $("legend");
  legend.replaceChildren();
  history.devices.forEach((name, d) => {
    const color = colors[d % colors.length];
    ctx.strokeStyle = color;
    ctx.fillStyle = color;
    ctx.lineWidth = 2;
    ctx.beginPath();
    let n = 0;
    for (const s of samples) {
      if (d >= s.khs.length) continue;
      if (n++ === 0) ctx.moveTo(x(s.uptime), y(s.khs[d])); else ctx.lineTo(x(s.uptime), y(s.khs[d]));
    }
    ctx.stroke();
    for (const s of samples)
      if (d < s.khs.length) { ctx.beginPath(); ctx.arc(x(s.uptime), y(s.khs[d]), 2.5, 0, 7); ctx.fill(); }
    const item = document.createElement("span");
    const swatch = document.createElement("i");
    swatch.style.background = color;
    item.appendChild(swatch);
    item.appendChild(document.createTextNode(name));
    legend.appendChild(item);
  });
  return samples.length;
}
async function refresh() {
  try {
    const [summary, threads, gpus, history] = await Promise.all(
        [get("/json/summary"), get("/json/threads"), get("/json/gpus"), get("/json/history")]);
    showSummary(summary);
    showDevices(threads, gpus);
    const points = drawChart(history);
    $("err").hidden = true;
    const root = document.documentElement;
    root.dataset.points = String(points);
    root.dataset.ts = String(summary.ts);
    if (points > 0) { root.dataset.ready = "1"; document.title = "vek status \u00b7 " + summary.algo; }
  } catch (e) {
    show("err", "Cannot read the miner's API: " + e.message);
    $("err").hidden = false;
  }
  setTimeout(refresh, 5000);
}
refresh();
)VEK";
