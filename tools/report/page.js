// The interactive report's page script. tavric-report inlines it, with uPlot
// and the recording's data, into one HTML file that needs no network.
//
// The page holds every sample at full resolution (compressed); each plot is
// given at most two points per pixel column of what it shows: the smallest
// and the largest sample of the column, in the order they occur. A day of
// 64 Hz optical data thus draws as fast as a minute, and zooming in to a
// minute shows the samples themselves.
"use strict";

(async function () {
  const report = JSON.parse(document.getElementById("report-data").textContent);

  async function unpack(text, type) {
    const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"));
    const buffer = await new Response(stream).arrayBuffer();
    return new type(buffer);
  }

  const arrayTypes = { f32: Float32Array, i16: Int16Array, i8: Int8Array };

  // A series is uniform (first time, step, coded values) or a list of times
  // (offsets from the start) and values; values are stored as integers with
  // a scale where that loses nothing that a plot can show.
  async function decode(s) {
    const raw = await unpack(s.values, arrayTypes[s.type]);
    const y = new Float64Array(raw.length);
    const scale = s.scale ?? 1, offset = s.offset ?? 0;
    if (s.delta) {
      let code = 0;
      for (let i = 0; i < raw.length; i++) {
        if (raw[i] === s.nan) { y[i] = NaN; continue; }
        code += raw[i];
        y[i] = code * scale + offset;
      }
    } else {
      for (let i = 0; i < raw.length; i++) y[i] = raw[i] === s.nan ? NaN : raw[i] * scale + offset;
    }
    let t;
    if (s.times !== undefined) {
      const offsets = await unpack(s.times, Float32Array);
      t = new Float64Array(offsets.length);
      for (let i = 0; i < offsets.length; i++) t[i] = report.start + offsets[i];
    }
    return { t, t0: s.t0, dt: s.dt, y, n: y.length };
  }

  const series = {};
  await Promise.all(Object.entries(report.series).map(async ([k, s]) => { series[k] = await decode(s); }));
  const marks = report.marks;

  const timeOf = (s, i) => (s.t ? s.t[i] : s.t0 + i * s.dt);
  function lowerIndex(s, x) {
    if (!s.t) return Math.max(0, Math.min(s.n, Math.ceil((x - s.t0) / s.dt)));
    let lo = 0, hi = s.n;
    while (lo < hi) { const m = (lo + hi) >> 1; if (s.t[m] < x) lo = m + 1; else hi = m; }
    return lo;
  }

  // Min and max per pixel column of [x0, x1], with one sample kept on each
  // side so lines run to the plot's edges; a column that holds a NaN gets a
  // gap after its extremes.
  function decimate(s, x0, x1, columns) {
    const i0 = Math.max(0, lowerIndex(s, x0) - 1), i1 = Math.min(s.n, lowerIndex(s, x1) + 1);
    const xs = [], ys = [];
    if (i1 - i0 <= 2 * columns) {
      for (let i = i0; i < i1; i++) { xs.push(timeOf(s, i)); ys.push(Number.isNaN(s.y[i]) ? null : s.y[i]); }
      return [xs, ys];
    }
    const width = (x1 - x0) / columns;
    let i = i0;
    while (i < i1) {
      const column = Math.floor((timeOf(s, i) - x0) / width);
      const end = x0 + (column + 1) * width;
      let lo = i, hi = i, gap = false;
      for (; i < i1 && timeOf(s, i) < end; i++) {
        const v = s.y[i];
        if (Number.isNaN(v)) { gap = true; continue; }
        if (Number.isNaN(s.y[lo]) || v < s.y[lo]) lo = i;
        if (Number.isNaN(s.y[hi]) || v > s.y[hi]) hi = i;
      }
      if (i === lo) i++;  // a sample past the last column's end
      const first = Math.min(lo, hi), second = Math.max(lo, hi);
      if (!Number.isNaN(s.y[first])) { xs.push(timeOf(s, first)); ys.push(s.y[first]); }
      if (second !== first && !Number.isNaN(s.y[second])) { xs.push(timeOf(s, second)); ys.push(s.y[second]); }
      if (gap) { xs.push(timeOf(s, second) + 1e-6); ys.push(null); }
    }
    return [xs, ys];
  }

  const utc = (ts) => uPlot.tzDate(new Date(ts * 1e3), "Etc/UTC");
  // Ticks on a 24-hour clock (UTC), with the date where the day changes and
  // tenths of a second when zoomed to seconds.
  const clock = (u, ticks, space, incr) => {
    let day = "";
    return ticks.map((t) => {
      const iso = new Date(t * 1e3).toISOString();
      const text = incr < 1 ? iso.slice(11, 21) : incr % 60 !== 0 ? iso.slice(11, 19) : iso.slice(11, 16);
      const date = iso.slice(0, 10);
      const shown = date !== day ? `${text}\n${date}` : text;
      day = date;
      return shown;
    });
  };
  const full = [report.start, report.end];
  const plots = [];
  let linking = false;

  function dataFor(plotDef, x0, x1, columns) {
    const tables = plotDef.series.map((d) => {
      const [xs, ys] = decimate(series[d.key], x0, x1, columns);
      return [xs, ys];
    });
    // A gap in one series spreads over the other series' times beside it:
    // otherwise the line would be drawn across a gap between them.
    return uPlot.join(tables, tables.map(() => [null, 2]));
  }

  function setRange(x0, x1) {
    x0 = Math.max(full[0], x0); x1 = Math.min(full[1], x1);
    if (!(x1 > x0)) return;
    linking = true;
    for (const p of plots) {
      p.u.setData(dataFor(p.plotDef, x0, x1, p.u.bbox.width / devicePixelRatio || 800), false);
      p.u.setScale("x", { min: x0, max: x1 });
    }
    linking = false;
    document.getElementById("range").textContent = describeRange(x0, x1);
  }

  function describeRange(x0, x1) {
    const f = (t) => new Date(t * 1e3).toISOString().replace("T", " ").slice(0, 19);
    const d = x1 - x0;
    const length = d >= 3600 ? `${(d / 3600).toFixed(2)} h` : d >= 60 ? `${(d / 60).toFixed(1)} min` : `${d.toFixed(1)} s`;
    return `${f(x0)} to ${f(x1)} UTC (${length})`;
  }

  // Tags, off-wrist stretches, lost packets and optical quality drawn under
  // the series of every plot that takes them.
  function drawMarks(u, plotDef) {
    const ctx = u.ctx, { left, top, width, height } = u.bbox;
    const px = (t) => u.valToPos(t, "x", true);
    ctx.save();
    ctx.beginPath(); ctx.rect(left, top, width, height); ctx.clip();
    const band = (from, to, colour) => {
      const a = Math.max(left, px(from)), b = Math.min(left + width, px(to));
      if (b > a) { ctx.fillStyle = colour; ctx.fillRect(a, top, Math.max(b - a, 1), height); }
    };
    if (plotDef.quality) for (const [from, to, c] of marks.quality) band(from, to, report.colours[c].fill);
    if (plotDef.no_rate) for (const [from, to] of marks.no_rate) band(from, to, report.colours.no_rate.fill);
    for (const [from, to] of marks.off_wrist) band(from, to, report.colours.off_wrist.fill);
    ctx.fillStyle = report.colours.lost.line;
    for (const [from, to] of marks.lost) {
      const a = px(from), b = px(to);
      if (b >= left && a <= left + width) ctx.fillRect(a, top, Math.max(b - a, 2 * devicePixelRatio), 6 * devicePixelRatio);
    }
    ctx.strokeStyle = report.colours.tag.line; ctx.lineWidth = 1.5 * devicePixelRatio;
    ctx.setLineDash([4 * devicePixelRatio, 3 * devicePixelRatio]);
    for (const t of marks.tags) { const x = px(t); ctx.beginPath(); ctx.moveTo(x, top); ctx.lineTo(x, top + height); ctx.stroke(); }
    ctx.restore();
  }

  function markLegend(plotDef) {
    const items = [["tag", "tag", marks.tags.length], ["off_wrist", "off the wrist", marks.off_wrist.length],
                   ["lost", "lost packets", marks.lost.length]];
    if (plotDef.quality) {
      for (const c of ["fair", "unusable"]) items.push([c, `optical quality ${c}`, marks.quality.filter((q) => q[2] === c).length]);
    }
    if (plotDef.no_rate) {
      // One shade for every window without a rate, its reasons counted here.
      const counts = {};
      for (const [, , reason] of marks.no_rate) counts[reason] = (counts[reason] ?? 0) + 1;
      const text = Object.entries(counts).map(([r, n]) => `${r.replace(/_/g, " ")} ${n}`).join(", ");
      items.push(["no_rate", `no rate (windows: ${text})`, marks.no_rate.length]);
    }
    const div = document.createElement("div");
    div.className = "marks";
    for (const [key, label, count] of items) {
      if (!count) continue;
      const c = report.colours[key];
      const swatch = `<span class="swatch" style="background:${c.fill ?? c.line}"></span>`;
      div.insertAdjacentHTML("beforeend", `<span>${swatch}${label}</span>`);
    }
    return div;
  }

  // Why the window under the pointer has no rate (null where it has one).
  function whyNone(x) {
    const span = marks.no_rate.find(([from, to]) => x > from && x <= to);
    return span ? `none: ${span[2].replace(/_/g, " ")}` : null;
  }

  const container = document.getElementById("plots");
  for (const plotDef of report.plots) {
    const box = document.createElement("section");
    box.className = "plot";
    box.dataset.plot = plotDef.id;
    box.insertAdjacentHTML("beforeend", `<h3>${plotDef.title}</h3>`);
    container.appendChild(box);
    const width = Math.max(400, container.clientWidth - 10);
    const axes = [{ space: 70, values: clock }, { label: plotDef.unit, size: 60 }];
    const scales = { x: { time: true, range: (u, min, max) => [min, max] } };
    if (plotDef.unit2) {
      axes.push({ side: 1, label: plotDef.unit2, scale: "y2", grid: { show: false }, size: 50 });
      scales.y2 = plotDef.y2_range ? { range: () => plotDef.y2_range } : {};
    }
    if (plotDef.y_range) scales.y = { range: () => plotDef.y_range };
    // From zero (a little below, so a series at rest, cadence 0, is drawn
    // inside the plot rather than on its edge) and at least this tall.
    if (plotDef.y_from_zero) {
      scales.y = {
        range: (u, min, max) => {
          const top = Math.max(1.05 * (max ?? 0), plotDef.y_from_zero);
          return [-0.04 * top, top];
        },
      };
    }
    const opts = {
      width, height: plotDef.height ?? 170, tzDate: utc, scales, axes,
      cursor: { sync: { key: "time" }, drag: { x: true, y: false }, bind: { dblclick: () => null } },
      legend: { live: true, markers: { dash: (u, i) => (u.series[i].dash ? "dashed" : "solid") } },
      series: [{ label: "time (UTC)" }].concat(plotDef.series.map((d) => {
        const c = report.colours[d.colour];
        return {
          label: d.label, stroke: c.line, width: d.points ? 0 : (d.width ?? 1.2), scale: d.axis === 2 ? "y2" : "y",
          dash: d.dash, spanGaps: false,
          points: d.points ? { show: true, size: d.size ?? 4, stroke: c.line, fill: c.line } : { show: false },
          // The legend shows the value nearest the pointer; over a window
          // without an estimate it says why instead.
          value: (u, v) => {
            const why = d.why_none && u.cursor.left >= 0 ? whyNone(u.posToVal(u.cursor.left, "x")) : null;
            return why ?? (v == null ? "-" : v.toFixed(d.digits ?? 1));
          },
        };
      })),
      hooks: {
        drawClear: [(u) => drawMarks(u, plotDef)],
        setSelect: [(u) => {
          if (u.select.width < 3) return;
          const x0 = u.posToVal(u.select.left, "x"), x1 = u.posToVal(u.select.left + u.select.width, "x");
          u.setSelect({ left: 0, width: 0, top: 0, height: 0 }, false);
          setRange(x0, x1);
        }],
      },
    };
    // Zoom is ours (every plot at once, data decimated again), not uPlot's own.
    opts.cursor.drag.setScale = false;
    const u = new uPlot(opts, dataFor(plotDef, full[0], full[1], width), box);
    box.appendChild(markLegend(plotDef));
    u.over.addEventListener("dblclick", () => setRange(full[0], full[1]));
    u.over.addEventListener("wheel", (e) => {
      e.preventDefault();
      const min = u.scales.x.min, max = u.scales.x.max;
      const at = u.posToVal(e.offsetX, "x"), f = e.deltaY < 0 ? 0.8 : 1.25;
      setRange(at - (at - min) * f, at + (max - at) * f);
    }, { passive: false });
    plots.push({ u, plotDef, box });
  }
  setRange(full[0], full[1]);
  document.getElementById("whole").addEventListener("click", () => setRange(full[0], full[1]));

  // What the browser test reads: the plots, what each drew, how long the
  // page took to its first complete drawing.
  window.tavricReport = {
    setRange,
    plots: plots.map((p) => ({
      id: p.plotDef.id,
      range: () => [p.u.scales.x.min, p.u.scales.x.max],
      drawn: () => p.u.data.slice(1).map((ys) => ys.filter((v) => v != null).length),
      // Pixels of each series' colour inside the plot area (or between two
      // times of it), as drawn.
      ink: (x0, x1) => {
        const { left, top, width, height } = p.u.bbox;
        const a = x0 === undefined ? left : Math.max(left, Math.ceil(p.u.valToPos(x0, "x", true)));
        const b = x1 === undefined ? left + width : Math.min(left + width, Math.floor(p.u.valToPos(x1, "x", true)));
        if (!(b > a)) return p.plotDef.series.map(() => 0);
        const pixels = p.u.ctx.getImageData(a, top, b - a, height).data;
        return p.plotDef.series.map((d) => {
          const c = report.colours[d.colour].line;
          const r = parseInt(c.slice(1, 3), 16), g = parseInt(c.slice(3, 5), 16), b = parseInt(c.slice(5, 7), 16);
          let n = 0;
          for (let i = 0; i < pixels.length; i += 4) {
            if (Math.abs(pixels[i] - r) < 24 && Math.abs(pixels[i + 1] - g) < 24 && Math.abs(pixels[i + 2] - b) < 24 &&
                pixels[i + 3] > 200) n++;
          }
          return n;
        });
      },
      labels: p.plotDef.series.map((d) => d.label),
      noRate: () => (p.plotDef.no_rate ? marks.no_rate : []),
      toPixels: (x) => p.u.valToPos(x, "x"),
    })),
  };
  requestAnimationFrame(() => {
    window.tavricReport.firstPaintMs = performance.now();
    window.tavricReport.ready = true;
  });
})().catch((e) => { console.error("report: " + (e && e.stack ? e.stack : e)); });
