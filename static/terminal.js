// The terminal page: the browser's side of the terminal WebSocket. Input,
// pastes and the terminal's size go out as small JSON messages; output comes
// back as binary messages, and the session's end as {"exit": reason}.
(function () {
  'use strict';

  var box = document.getElementById('terminal');
  if (!box || !window.Terminal || !window.FitAddon) return;

  var term = new window.Terminal({
    cursorBlink: true,
    fontSize: 14,
    lineHeight: 1.15,
    scrollback: 5000,
    fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace',
    theme: { background: '#111418', foreground: '#e6e8eb', cursor: '#e6e8eb' }
  });
  var fit = new window.FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(box);

  var note = document.querySelector('.shell-note');
  var backBtn = document.querySelector('[data-shell="back"]');
  var dialog = document.getElementById('shell-paste');
  var pasteText = document.getElementById('shell-paste-text');
  var pasteHint = dialog ? dialog.querySelector('.shell-paste-hint') : null;
  var ws = null;
  var decoder = null;
  var renewing = false;  // "New session" was asked for: reconnect at the exit
  var takenOver = false;
  var noteTimer = 0;

  function say(text) {
    if (!note) return;
    note.textContent = text;
    clearTimeout(noteTimer);
    noteTimer = setTimeout(function () { note.textContent = ''; }, 2500);
  }
  function yellow(text) { term.write('\r\n\x1b[33m[' + text + ']\x1b[0m\r\n'); }
  function send(msg) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
  }
  function sendSize() {
    try { fit.fit(); } catch (e) { return; }
    send({ c: term.cols, r: term.rows });
  }

  function connect() {
    var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    var sock = new WebSocket(scheme + location.host + box.getAttribute('data-socket'));
    sock.binaryType = 'arraybuffer';
    ws = sock;
    decoder = new TextDecoder('utf-8');
    takenOver = false;
    if (backBtn) backBtn.hidden = true;
    sock.onopen = function () {
      sendSize();
      term.focus();
    };
    sock.onmessage = function (ev) {
      if (sock !== ws) return;
      if (typeof ev.data !== 'string') {
        // One continuing stream: a character split between two messages is joined.
        term.write(decoder.decode(new Uint8Array(ev.data), { stream: true }));
        return;
      }
      var msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (!msg || typeof msg.exit !== 'string' || msg.exit === '') return;
      if (renewing) {
        renewing = false;
        ws = null;
        sock.onclose = null;
        sock.close();
        term.reset();
        connect();
        return;
      }
      yellow(msg.exit);
      if (msg.exit.indexOf('another window') >= 0) takenOver = true;
    };
    sock.onclose = function () {
      if (sock !== ws) return;
      ws = null;
      if (takenOver) yellow('the terminal is open in another window: use "Take it back" to show it here');
      else yellow('disconnected: the session keeps running; reload the page to see it again');
      if (backBtn) backBtn.hidden = false;
    };
  }

  term.onData(function (d) { send({ d: d }); });
  window.addEventListener('resize', sendSize);

  function openDialog(text, hint) {
    if (!dialog) return;
    pasteText.value = text;
    pasteHint.textContent = hint;
    dialog.showModal();
    pasteText.focus();
  }
  if (dialog) {
    dialog.addEventListener('close', function () {
      if (dialog.returnValue === 'paste' && pasteText.value) send({ d: pasteText.value });
      pasteText.value = '';
      term.focus();
    });
  }
  function readClipboard() {
    if (!navigator.clipboard || !navigator.clipboard.readText) return Promise.reject(new Error('no clipboard'));
    return navigator.clipboard.readText();
  }

  var actions = {
    copy: function () {
      var sel = term.getSelection();
      if (!sel) return say('Select text in the terminal first.');
      if (!navigator.clipboard || !navigator.clipboard.writeText) return say('The browser did not allow copying.');
      navigator.clipboard.writeText(sel).then(function () { say('Copied.'); },
        function () { say('The browser did not allow copying.'); });
    },
    paste: function () {
      readClipboard().then(function (t) {
        if (t) send({ d: t });
        term.focus();
      }, function () {
        openDialog('', 'The browser does not let the page read the clipboard: paste it here (Ctrl+V).');
      });
    },
    edit: function () {
      readClipboard().then(function (t) { openDialog(t, ''); }, function () {
        openDialog('', 'Paste the text here (Ctrl+V), change it, then paste it into the terminal.');
      });
    },
    'new': function () {
      if (!window.confirm('End this terminal session and start a new one? Programs running in it stop.')) return;
      renewing = true;
      send({ k: true });
    },
    back: function () {
      term.reset();
      connect();
    }
  };
  document.querySelectorAll('[data-shell]').forEach(function (b) {
    b.addEventListener('click', function () { actions[b.getAttribute('data-shell')](); });
  });

  connect();
})();
