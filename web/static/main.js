// Placeholder interface until the real one is built: asks the native side for
// the Claude Code projects and shows the answer as it came.
const app = document.getElementById('app');
const bridge = window.__TALLOWMERE__;

function element(tag, attrs, text) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  if (text !== undefined) el.textContent = text;
  return el;
}

if (!bridge) {
  app.append(element('p', { id: 'notice' }, '请在 Tallowmere 桌面应用中浏览本地会话。'));
} else {
  const caps = [];
  if (window.isSecureContext && window.crypto && crypto.subtle) caps.push('crypto.subtle');
  if (window.crypto && typeof crypto.randomUUID === 'function') caps.push('randomUUID');
  let launches = 0;
  try {
    launches = Number(localStorage.getItem('tallowmere:launches') || 0) + 1;
    localStorage.setItem('tallowmere:launches', String(launches));
    caps.push('localStorage');
    localStorage.setItem('tallowmere:capabilities', caps.join(' '));
    // Module scripts run once the stylesheets before them have loaded: the
    // body's computed background tells whether the stylesheet applied.
    localStorage.setItem('tallowmere:body-background', getComputedStyle(document.body).backgroundColor);
  } catch (_) {
    // storage refused: nothing to remember
  }
  app.append(element('h1', {}, 'Tallowmere ' + bridge.version));
  app.append(element('div', { class: 'caps', id: 'caps', 'data-caps': caps.join(' '), 'data-launches': String(launches) },
    caps.join(' · ') + ' · launch ' + launches));
  const answer = element('div', { id: 'answer', 'data-state': 'pending' }, 'list_projects …');
  app.append(answer);
  bridge.invoke('list_projects', { agent: 'claude' }).then(
    (value) => {
      answer.dataset.state = 'ok';
      answer.textContent = JSON.stringify(value, null, 2);
    },
    (error) => {
      answer.dataset.state = 'error';
      answer.textContent = String(error);
    },
  );
}
