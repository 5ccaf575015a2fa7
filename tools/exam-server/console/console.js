// The instructor console page. Every second it reads what reached the exam server (students,
// uploads, admission requests, the students' chat) through the admin API and what the clients
// publish on the broker through /console/api/state, and redraws the students of the chosen
// event. Instructor actions go to /console/api/send, which publishes them on the broker.
'use strict';

const ONLINE_WITHIN_MS = 25000;  // presence comes every 9 s or so while the exam runs

// Routes whose uploads are the live pictures of a student, and the picture each one holds.
const LIVE = {
  'external_notifications/upload_cam/': 'camera',
  'external_notifications/upload_screen/': 'screen',
  'external_notifications/upload_for_monitor/': 'mosaic',
  'external_notifications/upload_rear_stream/': 'companion',
};
const LIVE_TITLES = { camera: 'Camera', screen: 'Screen', mosaic: 'Monitor mosaic', companion: 'Companion' };

// Routes whose uploads are evidence, with how to describe one.
const EVIDENCE = {
  'external_notifications/faces/': (f) => ['Camera attempt', f.stat || ''],
  'external_notifications/open_program/': (f) => ['Program', f.names || ''],
  'external_notifications/audio_cheat/': () => ['Audio piece', ''],
  'external_notifications/upload_single_cheat/': (f, file) =>
    [/\.csv$/i.test(file.file_name) ? 'Report' : /\.(mp4|mov|webm)$/i.test(file.file_name) ? 'Video piece' : 'File', ''],
  'external_notifications/student_identification/': (f) =>
    ['Identification', f.posative === 'True' ? 'face matched' : f.posative === 'False' ? 'face not matched' : ''],
  'external_notifications/allow_manual_admission/': (f) => ['Admission picture', f.id_number ? 'ID ' + f.id_number : ''],
  'external_notifications/allow_no_mobile/': () => ['Companion admission picture', ''],
};
const CHAT_ROUTE = 'external_notifications/send_private_chat/';
const ADMISSION_KINDS = {
  cam: 'exam without camera', mic: 'exam without microphone', vm: 'virtual machine',
  manual: 'manual admission (face and ID)', mobile: 'exam without companion phone',
};

const model = {
  events: [],          // event codes the server knows
  event: null,         // the chosen event
  chosenByHand: false,
  students: [],        // /admin/students
  admissions: [],      // /admin/admissions
  requests: [],        // index entries of interest, in arrival order
  lastSeq: 0,
  live: { broker: {}, students: [], sent: [], now: 0 },
  reports: {},         // stored file -> rows of a report.csv
};

// ---------------------------------------------------------------- helpers

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') node.textContent = v;
    else if (k === 'className') node.className = v;
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

async function getJSON(url) {
  const r = await fetch(url, { cache: 'no-store' });
  if (!r.ok) throw new Error(url + ': HTTP ' + r.status);
  return r.json();
}

async function postJSON(url, body) {
  const r = await fetch(url, {
    method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  let answer = {};
  try { answer = await r.json(); } catch (e) { /* not JSON */ }
  if (!r.ok) throw new Error(answer.error || ('HTTP ' + r.status));
  return answer;
}

function clock(ms) {
  if (!ms) return '';
  return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function fileLink(stored) { return '/console/files/' + stored.split('/').map(encodeURIComponent).join('/'); }

// The event and student a request belongs to, from the fields the client sends.
function ownerOf(entry) {
  const f = entry.fields || {};
  const event = f.code || f.e_code || f.event_code || f.eventCode || '';
  let student = f.e_id || f.id || f.student_id || f.studentId || '';
  if (!student && f.s_name) {
    const known = model.students.find((s) => s.event === event && s.name === f.s_name);
    if (known) student = String(known.student_code);
  }
  return { event, student: String(student) };
}

function keyOf(event, student) { return event + '\u0000' + student; }

// ---------------------------------------------------------------- reading

async function poll() {
  try {
    const [live, students, admissions, requests] = await Promise.all([
      getJSON('/console/api/state'), getJSON('/admin/students'), getJSON('/admin/admissions'),
      getJSON('/admin/requests?since=' + model.lastSeq),
    ]);
    model.live = live;
    model.students = students.students || [];
    model.admissions = admissions.admissions || [];
    for (const entry of requests.requests || []) {
      model.lastSeq = Math.max(model.lastSeq, entry.seq);
      if (LIVE[entry.route] || EVIDENCE[entry.route] || entry.route === CHAT_ROUTE) model.requests.push(entry);
    }
    await readReports();
    document.getElementById('problem').textContent = '';
    render();
  } catch (e) {
    document.getElementById('problem').textContent = 'Cannot reach the exam server: ' + e.message;
  } finally {
    setTimeout(poll, 1000);
  }
}

async function readEvents() {
  try {
    const answer = await getJSON('/admin/events');
    model.events = Object.keys(answer.events || {}).sort();
  } catch (e) { /* the next round tries again */ }
  setTimeout(readEvents, 10000);
}

// Rows of every report.csv that arrived (read once each).
async function readReports() {
  for (const entry of model.requests) {
    if (entry.route !== 'external_notifications/upload_single_cheat/') continue;
    for (const file of entry.files) {
      if (!/\.csv$/i.test(file.file_name) || model.reports[file.stored]) continue;
      const r = await fetch(fileLink(file.stored), { cache: 'no-store' });
      if (!r.ok) continue;
      const text = await r.text();
      model.reports[file.stored] = text.split('\n').filter((l) => l.length).map((l) => l.split(','));
    }
  }
}

// ---------------------------------------------------------------- what a student shows

function studentsOfEvent(event) {
  const list = new Map();
  for (const s of model.students)
    if (s.event === event) list.set(String(s.student_code), { code: String(s.student_code), name: s.name });
  for (const s of model.live.students || []) {
    if (s.event !== event) continue;
    const known = list.get(s.student);
    if (!known) list.set(s.student, { code: s.student, name: s.name || '' });
    else if (!known.name && s.name) known.name = s.name;
  }
  for (const entry of model.requests) {
    const o = ownerOf(entry);
    if (o.event === event && /^[0-9]+$/.test(o.student) && !list.has(o.student))
      list.set(o.student, { code: o.student, name: (entry.fields || {}).s_name || '' });
  }
  return [...list.values()].sort((a, b) => Number(a.code) - Number(b.code));
}

function liveOf(event, student) {
  return (model.live.students || []).find((s) => s.event === event && s.student === student) || {};
}

function statusOf(event, student) {
  const live = liveOf(event, student);
  const now = model.live.now || Date.now();
  const online = !!live.presence_at && now - live.presence_at < ONLINE_WITHIN_MS;
  const ended = !!(live.companion && live.companion.End_Exam === true);
  const presence = live.presence || {};
  return {
    online,
    running: online && !ended,
    ended,
    camera: online && presence.camera === true,
    companion: online && presence.mobile === true,
    seen: live.presence_at || 0,
    notices: live.notices || [],
  };
}

// ---------------------------------------------------------------- drawing

const cards = new Map();  // key -> { root, parts }

function render() {
  const select = document.getElementById('event');
  const known = new Set(model.events);
  for (const s of model.students) known.add(s.event);
  for (const s of model.live.students || []) known.add(s.event);
  const events = [...known].sort();
  if (!model.chosenByHand) {
    const busy = events.filter((e) => studentsOfEvent(e).length > 0);
    if (!model.event || (studentsOfEvent(model.event).length === 0 && busy.length)) model.event = busy[0] || events[0] || null;
  }
  if (select.options.length !== events.length || [...select.options].some((o, i) => o.value !== events[i])) {
    select.replaceChildren(...events.map((e) => el('option', { value: e, text: e })));
  }
  if (model.event) select.value = model.event;

  const broker = model.live.broker || {};
  const badge = document.getElementById('broker');
  badge.textContent = !broker.enabled ? 'Broker: not configured (view only)'
    : broker.connected ? 'Broker: connected (' + broker.address + ')'
      : 'Broker: not connected' + (broker.error ? ' — ' + broker.error : '');
  badge.className = 'badge ' + (broker.connected ? 'on' : 'off');

  const container = document.getElementById('students');
  const list = model.event ? studentsOfEvent(model.event) : [];
  document.getElementById('empty').hidden = list.length > 0;
  const wanted = new Set(list.map((s) => keyOf(model.event, s.code)));
  for (const [key, card] of cards) {
    if (!wanted.has(key)) { card.root.remove(); cards.delete(key); }
  }
  for (const s of list) {
    const key = keyOf(model.event, s.code);
    let card = cards.get(key);
    if (!card) {
      card = makeCard(model.event, s.code);
      cards.set(key, card);
    }
    container.append(card.root);  // keeps the order
    updateCard(card, model.event, s);
  }
}

function makeCard(event, student) {
  const parts = {};
  const root = el('section', { className: 'student', 'data-event': event, 'data-student': student });
  parts.title = el('h2');
  parts.code = el('span', { className: 'code' });
  parts.badges = el('span', { className: 'badges' });
  root.append(el('header', {}, parts.title, parts.code, parts.badges));

  parts.pictures = el('div', { className: 'pictures' });
  parts.figures = {};
  for (const kind of Object.keys(LIVE_TITLES)) {
    const img = el('img', { 'data-picture': kind, alt: '' });
    img.hidden = true;
    const caption = el('figcaption', { text: LIVE_TITLES[kind] + ': nothing yet' });
    parts.figures[kind] = { img, caption, stored: '' };
    parts.pictures.append(el('figure', {}, img, caption));
  }
  root.append(el('h3', { text: 'Live pictures' }), parts.pictures);

  const left = el('div');
  const right = el('div');
  root.append(el('div', { className: 'columns' }, left, right));

  // Chat with the student.
  parts.messages = el('ol', { className: 'messages', 'aria-live': 'polite' });
  parts.chatInput = el('input', { type: 'text', 'data-field': 'chat' });
  const chatSend = el('button', { type: 'button', 'data-action': 'private_chat', text: 'Send' });
  chatSend.addEventListener('click', () => {
    const text = parts.chatInput.value.trim();
    if (!text) return;
    act(root, { type: 'private_chat', value: text }, () => clearIfStill(parts.chatInput, text));
  });
  parts.chatInput.addEventListener('keydown', (e) => { if (e.key === 'Enter') chatSend.click(); });
  parts.chatSend = chatSend;
  left.append(el('h3', { text: 'Chat' }), parts.messages, el('div', { className: 'row' }, parts.chatInput, chatSend));

  // Notices, time, monitoring and removal.
  parts.noticeInput = el('input', { type: 'text', 'data-field': 'notice' });
  const notice = el('button', { type: 'button', 'data-action': 'public_chat', text: 'Show notice' });
  const warning = el('button', { type: 'button', 'data-action': 'worning_chat', text: 'Send warning' });
  const clear = el('button', { type: 'button', 'data-action': 'clear_notice', text: 'Clear notice' });
  notice.addEventListener('click', () => {
    const text = parts.noticeInput.value.trim();
    if (text) act(root, { type: 'public_chat', value: text }, () => clearIfStill(parts.noticeInput, text));
  });
  warning.addEventListener('click', () => {
    const text = parts.noticeInput.value.trim();
    if (text) act(root, { type: 'worning_chat', value: text }, () => clearIfStill(parts.noticeInput, text));
  });
  clear.addEventListener('click', () => act(root, { type: 'public_chat', value: '' }));

  parts.minutes = el('input', { type: 'number', value: '5', min: '1', max: '1440', 'data-field': 'minutes' });
  const addTime = el('button', { type: 'button', 'data-action': 'add_time', text: 'Add time' });
  const takeTime = el('button', { type: 'button', 'data-action': 'take_time', text: 'Take time' });
  const minutes = () => Math.trunc(Number(parts.minutes.value));
  addTime.addEventListener('click', () => {
    if (minutes() > 0) act(root, { type: 'diff_in_duration', value: minutes() });
  });
  takeTime.addEventListener('click', () => {
    if (minutes() > 0) act(root, { type: 'diff_in_duration', value: -minutes() });
  });

  const monitorOn = el('button', { type: 'button', 'data-action': 'monitor_on', text: 'Open monitor view' });
  const monitorOff = el('button', { type: 'button', 'data-action': 'monitor_off', text: 'Close monitor view' });
  const streamOn = el('button', { type: 'button', 'data-action': 'stream_on', text: 'Start stream' });
  const streamOff = el('button', { type: 'button', 'data-action': 'stream_off', text: 'Stop stream' });
  monitorOn.addEventListener('click', () => act(root, { type: 'monitor_type', value: 0 }));
  monitorOff.addEventListener('click', () => act(root, { type: 'monitor_type', value: 1 }));
  streamOn.addEventListener('click', () => act(root, { type: 'stream', value: true }));
  streamOff.addEventListener('click', () => act(root, { type: 'stream', value: false }));

  // Removal takes two clicks: the first arms the button for five seconds.
  const remove = el('button', { type: 'button', className: 'danger', 'data-action': 'remove_student', text: 'Remove from exam' });
  let disarm = null;
  remove.addEventListener('click', () => {
    if (!disarm) {
      remove.classList.add('armed');
      remove.textContent = 'Click again to remove';
      disarm = setTimeout(() => { disarm = null; remove.classList.remove('armed'); remove.textContent = 'Remove from exam'; }, 5000);
      return;
    }
    clearTimeout(disarm);
    disarm = null;
    remove.classList.remove('armed');
    remove.textContent = 'Remove from exam';
    act(root, { type: 'remove_student', value: true });
  });
  parts.buttons = { notice, warning, clear, addTime, takeTime, monitorOn, monitorOff, streamOn, streamOff, remove };
  left.append(el('h3', { text: 'Notices and time' }),
    el('div', { className: 'row' }, parts.noticeInput, notice, warning, clear),
    el('div', { className: 'row' }, parts.minutes, addTime, takeTime),
    el('h3', { text: 'Monitoring' }),
    el('div', { className: 'row' }, monitorOn, monitorOff, streamOn, streamOff, remove));
  parts.result = el('p', { className: 'result', role: 'status' });
  left.append(parts.result);

  // Admission requests, evidence and the report.
  parts.admissions = el('ul', { className: 'admissions' });
  parts.evidence = el('tbody');
  parts.report = el('table', { className: 'report' });
  parts.noticesFromPhone = el('ul', { className: 'companion-notices' });
  right.append(el('h3', { text: 'Admission requests' }), parts.admissions,
    el('h3', { text: 'Evidence' }),
    el('table', { className: 'evidence' },
      el('thead', {}, el('tr', {}, el('th', { text: 'Time' }), el('th', { text: 'Kind' }), el('th', { text: 'Detail' }),
        el('th', { text: 'File' }))), parts.evidence),
    el('h3', { text: 'Cheating report' }), parts.report,
    el('h3', { text: 'Companion notices' }), parts.noticesFromPhone);
  parts.shown = { evidence: 0, chat: '', admissions: '', report: '', notices: 0 };
  return { root, parts };
}

function setBadge(parent, name, on, onText, offText) {
  let b = parent.querySelector('[data-state="' + name + '"]');
  if (!b) { b = el('span', { 'data-state': name }); parent.append(b); }
  b.className = 'badge ' + (on ? 'on' : 'off');
  b.textContent = on ? onText : offText;
  b.setAttribute('data-on', on ? 'true' : 'false');
}

function updateCard(card, event, s) {
  const p = card.parts;
  const label = (s.name || 'Student') + ' (' + s.code + ')';
  p.title.textContent = s.name || 'Student';
  p.code.textContent = '#' + s.code;
  card.root.setAttribute('aria-label', label);

  const st = statusOf(event, s.code);
  setBadge(p.badges, 'online', st.online, 'Online', 'Offline');
  setBadge(p.badges, 'exam', st.running, 'Exam running', st.ended ? 'Exam ended' : 'No exam running');
  setBadge(p.badges, 'camera', st.camera, 'Camera on', 'Camera off');
  setBadge(p.badges, 'companion', st.companion, 'Companion online', 'Companion offline');
  let seen = p.badges.querySelector('.seen');
  if (!seen) { seen = el('span', { className: 'seen' }); p.badges.append(seen); }
  seen.textContent = st.seen ? 'last seen ' + clock(st.seen) : 'never seen on the broker';

  // Accessible names of the controls name the student.
  p.chatInput.setAttribute('aria-label', 'Message to ' + label);
  p.chatSend.setAttribute('aria-label', 'Send the message to ' + label);
  p.noticeInput.setAttribute('aria-label', 'Notice or warning text for ' + label);
  p.minutes.setAttribute('aria-label', 'Minutes for ' + label);
  const names = {
    notice: 'Show the notice to ', warning: 'Send the warning to ', clear: 'Clear the notice of ',
    addTime: 'Add the minutes for ', takeTime: 'Take the minutes from ', monitorOn: 'Open the monitor view of ',
    monitorOff: 'Close the monitor view of ', streamOn: 'Start the live stream of ', streamOff: 'Stop the live stream of ',
    remove: 'Remove from the exam: ',
  };
  for (const [k, text] of Object.entries(names)) p.buttons[k].setAttribute('aria-label', text + label);

  const mine = model.requests.filter((r) => {
    const o = ownerOf(r);
    return o.event === event && o.student === s.code;
  });

  // Latest live pictures.
  for (const r of mine) {
    const kind = LIVE[r.route];
    if (!kind || !r.files.length) continue;
    const fig = p.figures[kind];
    if (fig.stored === r.files[0].stored) continue;
    fig.stored = r.files[0].stored;
    fig.img.src = fileLink(fig.stored);
    fig.img.alt = 'Latest ' + LIVE_TITLES[kind].toLowerCase() + ' picture of ' + label;
    fig.img.hidden = false;
    fig.caption.textContent = LIVE_TITLES[kind] + ' · ' + clock(Date.parse(r.time));
  }

  // Evidence, newest first.
  const evidence = mine.filter((r) => EVIDENCE[r.route] && r.files.length);
  if (evidence.length !== p.shown.evidence) {
    p.shown.evidence = evidence.length;
    p.evidence.replaceChildren(...evidence.slice().reverse().map((r) => {
      const file = r.files[0];
      const [kind, detail] = EVIDENCE[r.route](r.fields || {}, file);
      const link = el('a', { href: fileLink(file.stored), target: '_blank', rel: 'noopener', text: file.file_name });
      return el('tr', { 'data-route': r.route }, el('td', { text: clock(Date.parse(r.time)) }), el('td', { text: kind }),
        el('td', { text: detail }), el('td', {}, link));
    }));
  }

  // The latest report.
  const reports = evidence.filter((r) => /\.csv$/i.test(r.files[0].file_name));
  const latest = reports.length ? reports[reports.length - 1].files[0].stored : '';
  if (latest !== p.shown.report && model.reports[latest]) {
    p.shown.report = latest;
    const [head, ...rows] = model.reports[latest];
    p.report.replaceChildren(el('thead', {}, el('tr', {}, ...head.map((h) => el('th', { text: h })))),
      el('tbody', {}, ...rows.map((row) => el('tr', {}, ...row.map((c) => el('td', { text: c }))))));
  } else if (!latest && !p.report.childElementCount) {
    p.report.replaceChildren(el('caption', { text: 'No report yet (it arrives when the exam ends).' }));
  }

  // Chat: the student's messages (sent to the server) and the instructor's (sent on the broker).
  const lines = [];
  for (const r of mine)
    if (r.route === CHAT_ROUTE) lines.push({ at: Date.parse(r.time), who: 'student', text: (r.fields || {}).message || '' });
  for (const m of model.live.sent || [])
    if (m.event === event && m.student === s.code && m.type === 'private_chat')
      lines.push({ at: m.at, who: 'instructor', text: String(m.value) });
  lines.sort((a, b) => a.at - b.at);
  const chatKey = lines.map((l) => l.at + l.who + l.text).join('|');
  if (chatKey !== p.shown.chat) {
    p.shown.chat = chatKey;
    p.messages.replaceChildren(...lines.map((l) => el('li', { className: l.who },
      el('time', { text: (l.who === 'student' ? 'Student' : 'You') + ' · ' + clock(l.at) }), l.text)));
    p.messages.scrollTop = p.messages.scrollHeight;
  }

  // Admission requests: pending ones with their buttons, then the decided ones.
  const admissions = model.admissions.filter((a) => a.event === event && a.student === s.code);
  const admissionsKey = admissions.map((a) => a.id + ':' + a.allowed).join(',');
  if (admissionsKey !== p.shown.admissions) {
    p.shown.admissions = admissionsKey;
    const items = admissions.slice().reverse().map((a) => {
      const what = ADMISSION_KINDS[a.kind] || a.kind;
      const item = el('li', { 'data-admission': String(a.id) }, el('span', { text: what + ' · ' + clock(Date.parse(a.time)) + ' ' }));
      if (a.allowed === null) {
        const approve = el('button', { type: 'button', 'data-decision': 'approve', text: 'Approve',
          'aria-label': 'Approve the request for ' + what + ' of ' + label });
        const deny = el('button', { type: 'button', 'data-decision': 'deny', text: 'Deny',
          'aria-label': 'Deny the request for ' + what + ' of ' + label });
        approve.addEventListener('click', () => decide(card, a.id, true, [approve, deny]));
        deny.addEventListener('click', () => decide(card, a.id, false, [approve, deny]));
        item.append(approve, deny);
      } else {
        item.append(el('strong', { text: a.allowed ? 'approved' : 'denied' }));
      }
      return item;
    });
    if (!items.length) items.push(el('li', { className: 'hint', text: 'none' }));
    p.admissions.replaceChildren(...items);
  }

  // Companion warnings the client reported (phone minimised or dark).
  if (st.notices.length !== p.shown.notices || !p.noticesFromPhone.childElementCount) {
    p.shown.notices = st.notices.length;
    const items = st.notices.slice().reverse().map((n) => el('li', {
      text: (n.ctime || clock(n.at)) + ' · ' + (String(n.messag) === '0' ? 'companion app minimised' : 'companion camera dark'),
    }));
    if (!items.length) items.push(el('li', { className: 'hint', text: 'none' }));
    p.noticesFromPhone.replaceChildren(...items);
  }
}

// ---------------------------------------------------------------- acting

function report(node, text, failed) {
  node.textContent = text;
  node.classList.toggle('failed', !!failed);
}

// A sent text leaves its field, unless the instructor has already typed the next one while it
// was on its way.
function clearIfStill(input, sent) {
  if (input.value.trim() === sent) input.value = '';
}

async function act(root, message, done) {
  const result = root.querySelector('.result');
  const body = Object.assign({ event: root.getAttribute('data-event'), student: root.getAttribute('data-student') }, message);
  try {
    await postJSON('/console/api/send', body);
    report(result, 'Sent ' + message.type + ' at ' + clock(Date.now()));
    if (done) done();
  } catch (e) {
    report(result, 'Not sent: ' + e.message, true);
  }
}

async function decide(card, id, allowed, buttons) {
  for (const b of buttons) b.disabled = true;
  try {
    await postJSON('/admin/decision', { id, allowed });
    report(card.parts.result, (allowed ? 'Approved' : 'Denied') + ' request ' + id);
  } catch (e) {
    for (const b of buttons) b.disabled = false;
    report(card.parts.result, 'Decision not saved: ' + e.message, true);
  }
}

async function actOnEveryone(message) {
  const result = document.getElementById('everyone-result');
  if (!model.event) return;
  try {
    await postJSON('/console/api/send', Object.assign({ event: model.event }, message));
    report(result, 'Sent ' + message.type + ' to every student at ' + clock(Date.now()));
    return true;
  } catch (e) {
    report(result, 'Not sent: ' + e.message, true);
    return false;
  }
}

function start() {
  document.getElementById('event').addEventListener('change', (e) => {
    model.event = e.target.value;
    model.chosenByHand = true;
    render();
  });
  document.getElementById('all-notice-send').addEventListener('click', () => {
    const input = document.getElementById('all-notice');
    const text = input.value.trim();
    if (text) actOnEveryone({ type: 'public_chat', value: text }).then((sent) => { if (sent) clearIfStill(input, text); });
  });
  const minutes = () => Math.trunc(Number(document.getElementById('all-minutes').value));
  document.getElementById('all-add-time').addEventListener('click', () => {
    if (minutes() > 0) actOnEveryone({ type: 'diff_in_duration', value: minutes() });
  });
  document.getElementById('all-take-time').addEventListener('click', () => {
    if (minutes() > 0) actOnEveryone({ type: 'diff_in_duration', value: -minutes() });
  });
  readEvents();
  poll();
}

start();
