// ---- Display names of 1C configurations and of source providers ----

const configurationNames = {
  retail23: 'Розница 2.3',
  retail30: 'Розница 3',
  ut103: 'Управление торговлей 10.3',
  ut11: 'Управление торговлей 11',
  shtrihm52: 'Штрих-М Розничная Торговля 5.2',
  custom: 'Другая / пользовательская',
};

const providerNames = {
  onec: '1С:Предприятие',
  shtrihm: '1С:Предприятие',
  saby: 'Saby / СБИС',
  atol: 'АТОЛ',
  custom: 'Другая система',
  legacy: 'Legacy',
};

function configurationName(value) {
  const key = plain(value);
  return configurationNames[key] || key;
}

function providerName(value) {
  const key = plain(value);
  if (!key) return 'не выбран';
  return providerNames[key] || key;
}

// The title of a source: its configuration's display name, else its provider's.
function sourceTitle(source) {
  if (!source) return '';
  return configurationName(source.configuration) || (plain(source.provider) ? providerName(source.provider) : '');
}
