'use strict';

// The replay's report: one self-contained HTML page of a replay's figures.

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function renderReport(result) {
  const rows = result.candidates.map((c) => `<tr><td>${escapeHtml(c.name)}</td><td>${c.joined}</td>`
    + `<td>${c.paired}</td><td>${c.expired}</td><td>${c.left}</td><td>${c.waitMs.p90}</td><td>${c.gap.p90}</td></tr>`);
  return `<!doctype html><html><head><meta charset="utf-8"><title>Replay</title></head><body>
<table><tr><th>candidate</th><th>joined</th><th>paired</th><th>expired</th><th>left</th><th>wait p90</th><th>gap p90</th></tr>
${rows.join('\n')}</table></body></html>
`;
}

module.exports = { renderReport };
