// The control page's script, inlined into the page at build time. It keeps
// nothing in the browser: every value it shows comes from the control server.
'use strict';

const $ = (id) => document.getElementById(id);

// The custom server form as the start and probe routes read it. A port field
// without leading digits gives null, which the server refuses with its own
// message rather than the page guessing a port.
function target() {
  const port = parseInt($('port').value, 10);
  return {
    host: $('host').value.trim(),
    port: Number.isNaN(port) ? null : port,
    motd: $('motd').value.trim(),
    subMotd: $('sub').value.trim(),
  };
}

// The one way the page talks to the control server. Resolves to the reply
// object; rejects with an Error whose message is fit to show the user: the
// server's own error text, else "HTTP <status>", else the browser's message
// when the server cannot be reached at all.
async function api(path, body) {
  const init = { method: body === undefined ? 'GET' : 'POST', headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch(path, init);
  let reply;
  try {
    reply = await res.json();
  } catch {
    reply = {};
  }
  if (reply === null || typeof reply !== 'object') reply = {};
  if (!res.ok || reply.ok === false) {
    const text = typeof reply.error === 'string' && reply.error !== '' ? reply.error : 'HTTP ' + res.status;
    throw new Error(text);
  }
  return reply;
}

function failureText(err) {
  return err instanceof Error ? err.message : String(err);
}

function say(message) {
  if (message) $('statusMsg').textContent = message;
}

// While a start or check is under way nothing else may be pressed, except
// STOP CONNECTION: stopping must stay possible whatever else is going on.
function setBusy(on, message) {
  $('busyBar').classList.toggle('run', on);
  for (const button of document.querySelectorAll('button')) {
    if (button.id !== 'stopBtn') button.disabled = on;
  }
  say(message);
}

function setRunning(on, message) {
  $('runDot').className = on ? 'statusdot on' : 'statusdot';
  $('runTitle').textContent = on ? 'LAN link running' : 'Ready';
  $('stopBtn').disabled = !on;
  say(message);
}

function serverText(server) {
  const s = server || {};
  return (s.motd || 'Bedrock server') + ' • ' + (s.players || '?') + '/' + (s.maxPlayers || '?') +
    ' players • ' + (s.version || 'version unknown');
}

async function startCustom() {
  const t = target();
  setBusy(true, 'Checking remote server and starting LAN link…');
  try {
    const reply = await api('/api/start', t);
    const server = reply.server || {};
    setRunning(true, 'Running: ' + t.host + ':' + t.port + ' • LAN name: ' + (t.motd || server.motd || '') +
      '. ' + serverText(server));
  } catch (err) {
    // Also when the relay is in fact still running (a start refused because
    // one already runs): the next poll puts the running state back.
    setRunning(false, 'Could not start: ' + failureText(err));
  } finally {
    setBusy(false);
  }
}

async function probeCustom() {
  const t = target();
  setBusy(true, 'Checking server…');
  try {
    const reply = await api('/api/probe', { host: t.host, port: t.port });
    say('Server online: ' + serverText(reply.server));
  } catch (err) {
    say('Check failed: ' + failureText(err));
  } finally {
    setBusy(false);
  }
}

async function stopProxy() {
  setBusy(true, 'Stopping connection…');
  try {
    await api('/api/stop', {});
    setRunning(false, 'Connection stopped. You can start another server.');
  } catch (err) {
    say('Stop failed: ' + failureText(err));
  } finally {
    setBusy(false);
  }
}

function clearCustom() {
  $('host').value = '';
  $('motd').value = '';
  $('sub').value = '';
  $('port').value = '19132';
}

// Pages served over plain http from 127.0.0.1 count as a secure context, so
// the asynchronous clipboard is normally there; older or locked-down browsers
// get the copy command on a hidden text area instead.
function copyWithTextArea(text) {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.top = '0';
  area.style.left = '0';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } finally {
    area.remove();
  }
  if (!copied) throw new Error('the browser refused to copy');
}

async function copyText(text, button) {
  // The caption is remembered once, so a second press while "COPIED" shows
  // cannot make "COPIED" the caption for good.
  if (button.dataset.caption === undefined) button.dataset.caption = button.textContent;
  const caption = button.dataset.caption;
  clearTimeout(Number(button.dataset.timer));
  let shown;
  let delay;
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(text);
    } else {
      copyWithTextArea(text);
      button.focus();
    }
    shown = 'COPIED';
    delay = 1200;
  } catch {
    shown = 'COPY FAILED';
    delay = 1500;
  }
  button.textContent = shown;
  button.dataset.timer = String(setTimeout(() => { button.textContent = caption; }, delay));
}

// The next poll is armed only once this one has its answer, so a slow server
// never has more than one status request waiting.
async function poll() {
  try {
    const reply = await api('/api/status');
    const status = reply.status || {};
    const sessions = status.sessions ?? 0;
    $('localSessions').textContent = String(sessions);
    const server = status.server;
    $('remotePlayers').textContent = server && server.players && server.maxPlayers
      ? server.players + ' / ' + server.maxPlayers
      : '—';
    if (status.running === true) {
      setRunning(true, 'Running: ' + status.remote + ' • ' + sessions + ' active local session(s) • LAN UDP ' +
        status.lanPort);
    }
  } catch {
    // Silent: after the program has ended the page simply stops updating.
  } finally {
    setTimeout(poll, 3000);
  }
}

async function probeFeatured() {
  const host = $('featuredHost').textContent;
  const port = Number($('featuredPort').textContent);
  try {
    const reply = await api('/api/probe', { host, port });
    const s = reply.server || {};
    $('featuredDot').className = 'statusdot on';
    $('featuredStatus').textContent = (s.players || '?') + ' / ' + (s.maxPlayers || '?') + ' players • ' +
      (s.version || 'online');
  } catch {
    $('featuredDot').className = 'statusdot bad';
    $('featuredStatus').textContent = 'Offline / unreachable';
  }
}

function fitSupportPanel() {
  const panel = $('supportPanel');
  panel.style.maxHeight = panel.scrollHeight + 'px';
}

function toggleSupport() {
  const toggle = $('supportToggle');
  const panel = $('supportPanel');
  const open = toggle.getAttribute('aria-expanded') === 'true';
  toggle.setAttribute('aria-expanded', open ? 'false' : 'true');
  if (open) {
    panel.style.maxHeight = '0px';
    panel.classList.remove('open');
  } else {
    panel.classList.add('open');
    fitSupportPanel();
  }
}

function showMonogram() {
  $('featuredHero').hidden = true;
  $('featuredFallback').hidden = false;
}

function start() {
  const hero = $('featuredHero');
  hero.addEventListener('error', showMonogram);
  // The picture may have failed before this script ran.
  if (hero.complete && hero.naturalWidth === 0) showMonogram();

  $('customForm').addEventListener('submit', (event) => {
    event.preventDefault();
    startCustom();
  });
  $('checkBtn').addEventListener('click', probeCustom);
  $('clearBtn').addEventListener('click', clearCustom);
  $('stopBtn').addEventListener('click', stopProxy);
  $('copyHostBtn').addEventListener('click', (event) => copyText($('featuredHost').textContent, event.currentTarget));
  $('copyPortBtn').addEventListener('click', (event) => copyText($('featuredPort').textContent, event.currentTarget));
  $('supportToggle').addEventListener('click', toggleSupport);

  window.addEventListener('resize', () => {
    if ($('supportToggle').getAttribute('aria-expanded') === 'true') fitSupportPanel();
  });
  poll();
  probeFeatured();
  setInterval(probeFeatured, 60000);
}

start();
