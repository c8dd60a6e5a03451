// Runs the page script against a stand-in form and prints the answer it
// wrote into pow_n. Usage: node pow_solve.js path/to/pow.js CHALLENGE
'use strict';
const fs = require('fs');
const vm = require('vm');

const [script, challenge] = process.argv.slice(2);
const button = {
  tagName: 'BUTTON', textContent: 'Sign in', disabled: false, attrs: {},
  setAttribute(k, v) { this.attrs[k] = String(v); },
  removeAttribute(k) { delete this.attrs[k]; },
};
const field = { value: '' };
let handler = null;
let labels = [];
const form = {
  getAttribute: (k) => (k === 'data-pow' ? challenge : null),
  addEventListener: (ev, fn) => { if (ev === 'submit') handler = fn; },
  querySelector: (q) => (q.includes('pow_n') ? field : q.includes('primary') ? button : null),
  submit() {
    // Busy until the next page is there: a second press sends nothing more.
    if (!button.disabled || button.textContent !== 'Sign in' || button.attrs['aria-busy'] !== 'true')
      fail('button not kept busy with its label');
    if (labels[0] !== 'Checking\u2026') fail('no progress label: ' + labels[0]);
    process.stdout.write(field.value + '\n');
  },
};
function fail(msg) { process.stderr.write(msg + '\n'); process.exit(1); }

const ctx = {
  window: {},
  document: { readyState: 'complete', querySelectorAll: (q) => (q === 'form[data-pow]' ? [form] : []) },
  setTimeout: (fn, ms) => {
    labels.push(button.textContent);
    if (!button.disabled) fail('button not disabled while checking');
    setTimeout(fn, ms);
  },
};
vm.createContext(ctx);
vm.runInContext(fs.readFileSync(script, 'utf8'), ctx);
if (typeof ctx.window.velqorSHA256 !== 'function') fail('velqorSHA256 missing');
if (!handler) fail('form not armed');
let prevented = false;
handler({ preventDefault: () => { prevented = true; } });
if (!prevented) fail('first submission not held back');
