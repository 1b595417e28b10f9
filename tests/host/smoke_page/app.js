// The smoke page names itself like the real page does: document title and window title.
const title = 'Kestrimon Smoke';
document.title = title;
window.__KESTRIMON__.host('window.set_title', { title })
  .then(() => { document.getElementById('status').textContent = 'ready'; })
  .catch((e) => { document.getElementById('status').textContent = 'title failed: ' + e; });
