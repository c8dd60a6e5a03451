// Shown secrets and password fields: secrets are masked until asked for, can
// be copied with a button or a double click, and password fields get an eye
// button and, where a new password is chosen, a generator. Loaded on the
// public pages too; the icon sprite's address comes from <body data-icons>.
(function () {
  'use strict';

  var MASK = '\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022';
  var ALPHABET = 'abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  var SVGNS = 'http://www.w3.org/2000/svg';
  var sprite = (document.body && document.body.dataset.icons) || '/static/icons.svg';

  function icon(name) {
    var svg = document.createElementNS(SVGNS, 'svg');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    var use = document.createElementNS(SVGNS, 'use');
    use.setAttribute('href', sprite + '#i-' + name);
    svg.appendChild(use);
    return svg;
  }

  function setIcon(btn, name) {
    var use = btn.querySelector('use');
    if (use) use.setAttribute('href', sprite + '#i-' + name);
  }

  function miniButton(label, iconName, extraClass) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'mini-btn' + (extraClass ? ' ' + extraClass : '');
    b.title = label;
    b.setAttribute('aria-label', label);
    b.appendChild(icon(iconName));
    return b;
  }

  // A short notice in the page's status element.
  var toastTimer = null;
  function notice(text) {
    var t = document.querySelector('.toast');
    if (!t) {
      t = document.createElement('div');
      t.className = 'toast';
      t.setAttribute('role', 'status');
      t.setAttribute('aria-live', 'polite');
      document.body.appendChild(t);
    }
    t.textContent = text;
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { t.hidden = true; }, 1600);
  }

  function copyFallback(text) {
    var ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.className = 'sr-only';
    document.body.appendChild(ta);
    ta.select();
    var ok = false;
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    document.body.removeChild(ta);
    return ok;
  }

  function copy(text) {
    var done = function (ok) {
      notice(ok ? 'Copied to the clipboard' : 'Could not copy: select the text and copy it yourself');
    };
    if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(function () { done(true); }, function () { done(copyFallback(text)); });
    } else {
      done(copyFallback(text));
    }
  }

  // Shown secrets: the real text stays in this map, the page shows the mask.
  var real = new WeakMap();

  function masked(text) {
    if (text.indexOf('\n') < 0) return MASK;
    return text.split('\n').map(function (line) { return line.trim() === '' ? line : MASK; }).join('\n');
  }

  function setupSecret(el) {
    if (real.has(el)) return;
    var text = el.textContent;
    real.set(el, text);
    el.textContent = masked(text);
    el.classList.add('masked');

    var box = document.createElement('span');
    box.className = el.tagName === 'PRE' ? 'secret-box secret-block' : 'secret-box';
    el.parentNode.insertBefore(box, el);
    box.appendChild(el);

    var eye = miniButton('Show', 'eye');
    var shown = false;
    eye.addEventListener('click', function () {
      shown = !shown;
      el.textContent = shown ? real.get(el) : masked(real.get(el));
      el.classList.toggle('masked', !shown);
      eye.title = shown ? 'Hide' : 'Show';
      eye.setAttribute('aria-label', eye.title);
      setIcon(eye, shown ? 'eye-off' : 'eye');
    });
    var cp = miniButton('Copy', 'copy');
    cp.addEventListener('click', function () { copy(real.get(el).trim()); });
    el.addEventListener('dblclick', function () { copy(real.get(el).trim()); });
    box.appendChild(eye);
    box.appendChild(cp);
  }

  document.querySelectorAll('code.secret, code.pw, pre.codes, [data-secret]').forEach(setupSecret);

  // Password inputs: an eye button in a password box around the input.
  function setupPassword(input) {
    if (input.parentNode && input.parentNode.classList && input.parentNode.classList.contains('pw-box')) return;
    var box = document.createElement('span');
    box.className = 'pw-box';
    // Moving the input takes the focus from it: a refused field focused by
    // the page must keep it.
    var focused = document.activeElement === input;
    input.parentNode.insertBefore(box, input);
    box.appendChild(input);
    if (focused) input.focus();
    var eye = miniButton('Show the password', 'eye', 'pw-eye');
    eye.addEventListener('click', function () { reveal(input, input.type === 'password'); });
    box.appendChild(eye);
    input.addEventListener('dblclick', function () { if (input.value !== '') copy(input.value); });
    if (input.form) input.form.addEventListener('submit', function () { reveal(input, false); });
  }

  function reveal(input, on) {
    input.type = on ? 'text' : 'password';
    var eye = input.parentNode.querySelector('.pw-eye');
    if (!eye) return;
    eye.title = on ? 'Hide the password' : 'Show the password';
    eye.setAttribute('aria-label', eye.title);
    setIcon(eye, on ? 'eye-off' : 'eye');
  }

  document.querySelectorAll('input[type="password"]').forEach(setupPassword);

  // One random character: a 32-bit value is used only below the largest
  // multiple of the alphabet size, so every character is equally likely.
  function makePassword(length) {
    var n = ALPHABET.length, limit = Math.floor(4294967296 / n) * n, out = '';
    var buf = new Uint32Array(1);
    while (out.length < length) {
      crypto.getRandomValues(buf);
      if (buf[0] < limit) out += ALPHABET.charAt(buf[0] % n);
    }
    return out;
  }

  // The generator: one button per form, under the first new-password input,
  // filling every new-password input of the form with the same password.
  document.querySelectorAll('form').forEach(function (form) {
    var inputs = Array.prototype.filter.call(
      form.querySelectorAll('input[autocomplete="new-password"]'),
      function (i) { return !i.hasAttribute('data-nogen'); });
    if (inputs.length === 0) return;
    var first = inputs[0], box = first.parentNode;
    if (!box.classList || !box.classList.contains('pw-box')) return;
    var make = document.createElement('button');
    make.type = 'button';
    make.className = 'btn btn-sm pw-make';
    make.appendChild(icon('key'));
    make.appendChild(document.createTextNode('Make a password'));
    make.addEventListener('click', function () {
      var min = parseInt(first.getAttribute('minlength'), 10);
      var pw = makePassword(Math.max(isNaN(min) ? 0 : min, 20));
      inputs.forEach(function (i) {
        i.value = pw;
        reveal(i, true);
        i.dispatchEvent(new Event('input', { bubbles: true }));
      });
      copy(pw);
    });
    box.parentNode.insertBefore(make, box.nextSibling);
  });
})();
