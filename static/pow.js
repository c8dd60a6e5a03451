// Browser check of the sign-in forms: solves the puzzle in the form's
// data-pow attribute before the form is sent. The challenge is
// "salt:target:max:signature"; the answer is the number n in [0, max] whose
// SHA-256 of salt followed by the decimal n is the target. The answer goes
// into the hidden field pow_n; when no n matches it stays empty and the
// panel refuses the form.
(function () {
  'use strict';

  var K = new Int32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
  ]);
  var W = new Int32Array(64);
  var ONE = new Int32Array(16);  // reused for one-block texts (every puzzle text)

  // SHA-256 of a text whose characters are taken as single bytes; the digest
  // as eight 32-bit words (signed, as JavaScript's bit operators give them).
  function digestWords(text) {
    var len = text.length;
    var blocks = ((len + 8) >> 6) + 1;
    var m = blocks === 1 ? ONE : new Int32Array(blocks * 16);
    if (blocks === 1) m.fill(0);
    for (var i = 0; i < len; i++) m[i >> 2] |= (text.charCodeAt(i) & 0xff) << (24 - 8 * (i & 3));
    m[len >> 2] |= 0x80 << (24 - 8 * (len & 3));
    m[blocks * 16 - 1] = len * 8;  // the texts hashed here are far below 2^29 bytes
    var h0 = 0x6a09e667, h1 = 0xbb67ae85 | 0, h2 = 0x3c6ef372, h3 = 0xa54ff53a | 0;
    var h4 = 0x510e527f, h5 = 0x9b05688c | 0, h6 = 0x1f83d9ab, h7 = 0x5be0cd19;
    for (var b = 0; b < blocks; b++) {
      for (var t = 0; t < 16; t++) W[t] = m[b * 16 + t];
      for (t = 16; t < 64; t++) {
        var x = W[t - 15], y = W[t - 2];
        var s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
        var s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
        W[t] = (W[t - 16] + s0 + W[t - 7] + s1) | 0;
      }
      var a = h0, c = h2, d = h3, e = h4, f = h5, g = h6, h = h7, bb = h1;
      for (t = 0; t < 64; t++) {
        var S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        var ch = (e & f) ^ (~e & g);
        var t1 = (h + S1 + ch + K[t] + W[t]) | 0;
        var S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        var maj = (a & bb) ^ (a & c) ^ (bb & c);
        var t2 = (S0 + maj) | 0;
        h = g; g = f; f = e; e = (d + t1) | 0;
        d = c; c = bb; bb = a; a = (t1 + t2) | 0;
      }
      h0 = (h0 + a) | 0; h1 = (h1 + bb) | 0; h2 = (h2 + c) | 0; h3 = (h3 + d) | 0;
      h4 = (h4 + e) | 0; h5 = (h5 + f) | 0; h6 = (h6 + g) | 0; h7 = (h7 + h) | 0;
    }
    return [h0, h1, h2, h3, h4, h5, h6, h7];
  }

  function hex(words) {
    var out = '';
    for (var i = 0; i < words.length; i++) out += ('0000000' + (words[i] >>> 0).toString(16)).slice(-8);
    return out;
  }

  // The digest as 64 lower-case hex characters.
  function sha256(text) {
    return hex(digestWords(String(text)));
  }

  // The answer to a challenge as decimal text, or '' when none matches.
  function solve(challenge) {
    var parts = String(challenge).split(':');
    if (parts.length < 3 || !/^[0-9a-f]{64}$/.test(parts[1])) return '';
    var salt = parts[0];
    var target = [];
    for (var i = 0; i < 8; i++) target.push(parseInt(parts[1].substr(i * 8, 8), 16) | 0);
    var max = parseInt(parts[2], 10);
    if (!(max >= 0)) return '';
    for (var n = 0; n <= max; n++) {
      var d = digestWords(salt + n);
      if (d[0] === target[0] && d[1] === target[1] && d[2] === target[2] && d[3] === target[3] &&
          d[4] === target[4] && d[5] === target[5] && d[6] === target[6] && d[7] === target[7]) {
        return String(n);
      }
    }
    return '';
  }

  // The answer to a challenge, found in steps so that a worker can tell its
  // progress (the share of the range searched) between them.
  function solveInSteps(challenge, progress) {
    var parts = String(challenge).split(':');
    if (parts.length < 3 || !/^[0-9a-f]{64}$/.test(parts[1])) return '';
    var max = parseInt(parts[2], 10);
    if (!(max >= 0)) return '';
    var step = 20000;
    for (var from = 0; from <= max; from += step) {
      var to = Math.min(max, from + step - 1);
      var found = solveRange(parts[0], parts[1], from, to);
      if (found !== '') return found;
      progress((to + 1) / (max + 1));
    }
    return '';
  }

  function solveRange(salt, targetHex, from, to) {
    var target = [];
    for (var i = 0; i < 8; i++) target.push(parseInt(targetHex.substr(i * 8, 8), 16) | 0);
    for (var n = from; n <= to; n++) {
      var d = digestWords(salt + n);
      if (d[0] === target[0] && d[1] === target[1] && d[2] === target[2] && d[3] === target[3] &&
          d[4] === target[4] && d[5] === target[5] && d[6] === target[6] && d[7] === target[7]) {
        return String(n);
      }
    }
    return '';
  }

  // In a worker (this same file, started by the page): solve what the page
  // sends, telling the progress on the way.
  if (typeof document === 'undefined') {
    self.onmessage = function (ev) {
      var answer = solveInSteps(ev.data, function (share) { self.postMessage({ progress: share }); });
      self.postMessage({ answer: answer });
    };
    return;
  }

  var selfURL = document.currentScript ? document.currentScript.src : '';

  // Solves off the page's thread when the browser can (the page stays
  // responsive and shows the progress), else right here.
  function solveThen(challenge, progress, done) {
    var worker = null;
    try { if (selfURL && window.Worker) worker = new Worker(selfURL); } catch (e) { worker = null; }
    if (!worker) {
      setTimeout(function () {
        var answer = '';
        try { answer = solve(challenge); } catch (e) { answer = ''; }
        done(answer);
      }, 20);
      return;
    }
    var finished = false;
    worker.onmessage = function (ev) {
      if (ev.data && typeof ev.data.progress === 'number') { progress(ev.data.progress); return; }
      finished = true;
      worker.terminate();
      done(ev.data && typeof ev.data.answer === 'string' ? ev.data.answer : '');
    };
    worker.onerror = function (ev) {
      if (ev && ev.preventDefault) ev.preventDefault();
      if (finished) return;
      finished = true;
      worker.terminate();
      var answer = '';
      try { answer = solve(challenge); } catch (e) { answer = ''; }
      done(answer);
    };
    worker.postMessage(challenge);
  }

  function arm(form) {
    var done = false;
    var button = form.querySelector('button.btn-primary, button.primary, input.primary');
    var label = button ? (button.tagName === 'INPUT' ? button.value : button.textContent) : '';
    function show(text) {
      if (!button) return;
      if (button.tagName === 'INPUT') button.value = text; else button.textContent = text;
    }
    // Back from the next page (a page kept in the history): usable again.
    if (window.addEventListener) window.addEventListener('pageshow', function (ev) {
      if (!ev.persisted) return;
      done = false;
      if (button) { button.disabled = false; button.removeAttribute('aria-busy'); show(label); }
    });
    form.addEventListener('submit', function (ev) {
      if (done) return;
      ev.preventDefault();
      if (button) {
        if (button.disabled) return;
        button.disabled = true;
        button.setAttribute('aria-busy', 'true');
        show('Checking\u2026');
      }
      solveThen(form.getAttribute('data-pow'), function (share) {
        show('Checking\u2026 ' + Math.min(99, Math.floor(share * 100)) + '%');
      }, function (answer) {
        var field = form.querySelector('input[name="pow_n"]');
        if (field) field.value = answer;
        // The button stays busy until the next page is there.
        show(label);
        done = true;
        // The prototype's submit, in case a field named "submit" hides the method.
        var HF = window.HTMLFormElement;
        if (HF && form instanceof HF) HF.prototype.submit.call(form); else form.submit();
      });
    });
  }

  window.velqorSHA256 = sha256;

  function init() {
    var forms = document.querySelectorAll('form[data-pow]');
    for (var i = 0; i < forms.length; i++) arm(forms[i]);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
