// Comfort for the panel's forms. Every page works without this script and the
// server checks everything; this only shows, hides and fills in ahead of it.
(function () {
  'use strict';

  document.documentElement.classList.add('js');

  // A page rendered as the answer to a form that must not be sent twice (it
  // showed a secret once): the history entry becomes a plain visit of
  // data-location, so a reload asks for that page instead of posting again.
  var settled = document.querySelector('[data-location]');
  if (settled && window.history && history.replaceState) {
    history.replaceState(null, '', settled.getAttribute('data-location'));
  }

  // A refused field takes the focus. Its autofocus attribute says the same,
  // but browsers skip autofocus in some cases (a page restored from history,
  // focus already moved): the field the error is about is where to start.
  var refused = document.querySelector('[aria-invalid="true"]');
  if (refused && (!document.activeElement || document.activeElement === document.body)) refused.focus();

  // Elements that follow a field: shown, and their inputs enabled, only while
  // the rule holds. Disabled inputs are not submitted, so hidden choices do not
  // reach the server.
  function setShown(el, on) {
    el.hidden = !on;
    el.querySelectorAll('input, select, textarea, button').forEach(function (c) {
      if (on) {
        if (c.dataset.appDisabled) { c.disabled = false; delete c.dataset.appDisabled; }
      } else if (!c.disabled) {
        c.disabled = true;
        c.dataset.appDisabled = '1';
      }
    });
  }

  // The current value of a named field of a form: the ticked radio, a ticked
  // checkbox's value, else the field's value.
  function fieldValue(form, name) {
    var els = form.querySelectorAll('[name="' + CSS.escape(name) + '"]');
    for (var i = 0; i < els.length; i++) {
      var e = els[i];
      if (e.type === 'radio' || e.type === 'checkbox') {
        if (e.checked) return e.value;
      } else {
        return e.value;
      }
    }
    return '';
  }

  function applyShowWhen(form) {
    form.querySelectorAll('[data-show-when]').forEach(function (el) {
      var rule = el.dataset.showWhen, at = rule.indexOf('=');
      if (at < 0) return;
      var name = rule.slice(0, at), values = rule.slice(at + 1).split(',');
      setShown(el, values.indexOf(fieldValue(form, name)) >= 0);
    });
  }

  function applyEnabledBy(form) {
    form.querySelectorAll('[data-enabled-by]').forEach(function (el) {
      var rule = el.dataset.enabledBy, at = rule.indexOf(':');
      if (at < 0) return;
      var name = rule.slice(0, at), value = rule.slice(at + 1), on = false;
      form.querySelectorAll('input[type="checkbox"][name="' + CSS.escape(name) + '"]').forEach(function (c) {
        if (c.value === value && c.checked) on = true;
      });
      setShown(el, on);
    });
  }

  function applyFilterBy(form) {
    form.querySelectorAll('select[data-filter-by]').forEach(function (sel) {
      var kind = fieldValue(form, sel.dataset.filterBy);
      Array.prototype.forEach.call(sel.options, function (opt) {
        if (!opt.hasAttribute('data-kind')) return;
        var on = opt.dataset.kind === kind;
        opt.hidden = !on;
        opt.disabled = !on;
        if (!on && opt.selected) sel.value = '';
      });
    });
  }

  function applyForm(form) {
    applyFilterBy(form);
    applyShowWhen(form);
    applyEnabledBy(form);
  }

  document.querySelectorAll('form').forEach(function (form) {
    if (!form.querySelector('[data-show-when], [data-enabled-by], select[data-filter-by]')) return;
    applyForm(form);
    form.addEventListener('change', function () { applyForm(form); });
    form.addEventListener('input', function () { applyForm(form); });
  });

  // A checkbox that ticks or unticks every checkbox of a name.
  document.querySelectorAll('input[type="checkbox"][data-check-all]').forEach(function (all) {
    all.addEventListener('change', function () {
      document.querySelectorAll('input[type="checkbox"][name="' + CSS.escape(all.dataset.checkAll) + '"]').forEach(function (c) {
        if (c !== all) c.checked = all.checked;
      });
    });
  });

  // Buttons that ask first.
  document.addEventListener('click', function (ev) {
    var btn = ev.target.closest && ev.target.closest('[data-confirm]');
    if (btn && !window.confirm(btn.dataset.confirm)) {
      ev.preventDefault();
      ev.stopImmediatePropagation();
    }
  }, true);

  // Selects that submit their form when changed (the working-domain picker).
  document.querySelectorAll('select[data-autosubmit]').forEach(function (sel) {
    sel.addEventListener('change', function () {
      if (!sel.form) return;
      if (sel.form.requestSubmit) sel.form.requestSubmit(); else sel.form.submit();
    });
  });

  // A file input that reads the chosen text file into a text area.
  document.querySelectorAll('input[type="file"][data-load-into]').forEach(function (input) {
    input.addEventListener('change', function () {
      var target = document.getElementById(input.dataset.loadInto), file = input.files && input.files[0];
      if (!target || !file) return;
      var reader = new FileReader();
      reader.onload = function () {
        target.value = String(reader.result);
        target.dispatchEvent(new Event('input', { bubbles: true }));
      };
      reader.readAsText(file);
    });
  });

  // Reload after some seconds (5 when the value is not a number).
  var refresh = document.querySelector('[data-refresh]');
  if (refresh) {
    var secs = parseFloat(refresh.dataset.refresh);
    if (!(secs > 0)) secs = 5;
    setTimeout(function () { window.location.reload(); }, secs * 1000);
  }

  // While a panel update runs, ask for its state every 3 s; the server may be
  // restarting, so a gateway error or a network error means waiting on.
  if (document.querySelector('[data-update-wait]')) {
    var poll = function () {
      fetch('/settings/updates/status', { credentials: 'same-origin', cache: 'no-store', headers: { Accept: 'application/json' } })
        .then(function (r) {
          if (r.status === 502 || r.status === 503 || r.status === 504) return setTimeout(poll, 3000);
          if (!r.ok) return window.location.reload();
          return r.json().then(function (st) {
            if (st && st.running === false) window.location.reload();
            else setTimeout(poll, 3000);
          }, function () { setTimeout(poll, 3000); });
        }, function () { setTimeout(poll, 3000); });
    };
    setTimeout(poll, 3000);
  }

  // Log blocks start at their end.
  document.querySelectorAll('pre.log').forEach(function (pre) { pre.scrollTop = pre.scrollHeight; });

  // The account menu closes on a click outside it and on Escape.
  var menus = document.querySelectorAll('details.account');
  document.addEventListener('click', function (ev) {
    menus.forEach(function (d) { if (d.open && !d.contains(ev.target)) d.open = false; });
  });
  document.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape') return;
    menus.forEach(function (d) {
      if (!d.open) return;
      d.open = false;
      var s = d.querySelector('summary');
      if (s) s.focus();
    });
    var toggle = document.getElementById('nav-open');
    if (toggle && toggle.checked) toggle.checked = false;
  });
})();
