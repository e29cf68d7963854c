#!/usr/bin/env node
// Regenerates tests/fixtures/url/expected.json from tests/fixtures/url/corpus.txt with Node's URL,
// the reference our parser is compared with: `node tools/url_oracle/generate.js`.
'use strict';
const fs = require('fs');
const path = require('path');

const dir = path.join(__dirname, '..', '..', 'tests', 'fixtures', 'url');
const lines = fs.readFileSync(path.join(dir, 'corpus.txt'), 'utf8').split('\n');
const cases = [];
for (const line of lines) {
  if (line === '' || line.startsWith('### ')) continue;
  let input, base;
  if (line.startsWith('json:')) {
    [input, base] = JSON.parse(line.slice(5));
  } else {
    const tab = line.indexOf('\t');
    if (tab >= 0) {
      input = line.slice(0, tab);
      base = line.slice(tab + 1);
    } else {
      input = line;
    }
  }
  const c = { input };
  if (base !== undefined) c.base = base;
  let u = null;
  try {
    u = base === undefined ? new URL(input) : new URL(input, base);
  } catch (e) {
    u = null;
  }
  if (u === null) {
    c.failure = true;
  } else {
    c.href = u.href;
    c.protocol = u.protocol;
    c.username = u.username;
    c.password = u.password;
    c.hostname = u.hostname;
    c.port = u.port;
    c.pathname = u.pathname;
    c.search = u.search;
    c.hash = u.hash;
    c.query = [...u.searchParams.entries()];
  }
  cases.push(c);
}
fs.writeFileSync(path.join(dir, 'expected.json'),
  '[\n' + cases.map((c) => JSON.stringify(c)).join(',\n') + '\n]\n');
console.log(`${cases.length} cases, node ${process.version}`);
