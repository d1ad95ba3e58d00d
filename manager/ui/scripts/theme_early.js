// Runs before the body is drawn, so that the page never flashes in the wrong palette.
(() => {
  const key = 'sl_manager_theme';
  const known = (value) => value === 'dark' || value === 'light';
  const meta = document.querySelector('meta[name="corvel-manager-theme"]');
  const served = meta ? meta.content.trim() : '';
  let stored = '';
  try {
    if (known(served)) localStorage.setItem(key, served);
    stored = localStorage.getItem(key) || '';
  } catch (error) {
    stored = '';
  }
  let theme = 'light';
  if (known(served)) theme = served;
  else if (known(stored)) theme = stored;
  else if (window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches) theme = 'dark';
  document.documentElement.setAttribute('data-theme', theme);
})();
