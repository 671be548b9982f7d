// End-to-end journeys of the dashboard and the activity tracking screen, in
// both interface languages: the dashboard of an empty practice right after
// sign-in and of a practice with sessions, and the activity screen in every
// granularity with its charts drawn and its amounts in the interface's form.
// The practice is made through the core's own commands over the bridge.
import { createMasterPassword, expectVisible, fail, lock, PASSWORD, PRACTICE_TARIFF, unlockWith } from './journeys.mjs';

const TEXTS = {
  fr: {
    dashboard: 'Tableau de bord',
    stats: 'Suivi de mon activité',
    welcome: 'Bonjour',
    totalPatients: 'Patients au total',
    unpaid: 'Séances impayées',
    noRecent: 'Aucun patient récent pour le moment.',
    readiness: 'Prêt à facturer\u202f?',
    recent: 'Patients récents',
    allData: 'Toutes les données (global)',
    granularities: { week: 'Semaine', month: 'Mois', quarter: 'Trimestre', year: 'Année' },
    totalRevenue: 'CA Total',
    netRevenue: 'CA Net (est. -22% URSSAF)',
    breakdown: 'Afficher le détail',
    chart: 'CA par période',
    multiCurrency: 'Plusieurs devises sont présentes',
    practice: 'Vue Cabinet',
    noShow: 'Taux de rendez-vous non honorés',
    allPatients: 'Patients totaux',
    modalities: 'Modalités',
    empty: 'Aucune donnée pour cette période',
    euros: /120,00\s€/,
    francs: /120,00\sCHF/,
    net: /93,60\s€/,
  },
  en: {
    dashboard: 'Dashboard',
    stats: 'Activity tracking',
    welcome: 'Welcome back',
    totalPatients: 'Total patients',
    unpaid: 'Unpaid sessions',
    noRecent: 'No recent patients yet.',
    readiness: 'Ready to invoice?',
    recent: 'Recent patients',
    allData: 'All data (global)',
    granularities: { week: 'Week', month: 'Month', quarter: 'Quarter', year: 'Year' },
    totalRevenue: 'Total revenue',
    netRevenue: 'Net income (est. -22% URSSAF)',
    breakdown: 'Show breakdown',
    chart: 'Revenue by period',
    multiCurrency: 'Multiple currencies are present',
    practice: 'Practice view',
    noShow: 'No-show rate',
    allPatients: 'Total patients',
    modalities: 'Modalities',
    empty: 'No data for this period',
    euros: /€120\.00/,
    francs: /CHF\s?120\.00/,
    net: /€93\.60/,
  },
};

const pad = (n) => String(n).padStart(2, '0');
function daysAgo(days, hour) {
  const d = new Date();
  d.setDate(d.getDate() - days);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(hour)}h00`;
}

// Two patients, one billed in euros and one in Swiss francs: 2 paid euro
// sessions (120.00 EUR) and 1 unpaid, 1 paid franc session (120.00 CHF).
async function seedPractice(server) {
  const eur = await server.call('create_tariff', { input: PRACTICE_TARIFF });
  const chf = await server.call('create_tariff', {
    input: { ...PRACTICE_TARIFF, label: 'Séance Genève', amount: 120, amount_minor: 12000, currency: 'CHF', is_default: false },
  });
  const alice = await server.call('create_patient', { input: { first_name: 'Alice', last_name: 'MARTIN', mutuelle_sessions: 0 } });
  const chloe = await server.call('create_patient', { input: { first_name: 'Chloé', last_name: 'ROUX', mutuelle_sessions: 0 } });
  const session = (patient, days, hour, tariff, payment, modality = 'in_person', motive = 'follow_up') =>
    server.call('create_session', {
      input: {
        patient_id: patient.id,
        date_start: daysAgo(days, hour),
        duration_min: 50,
        modality,
        motive,
        status: 'completed',
        payment_status: payment,
        tariff_id: tariff.id,
        payment_method: null,
      },
    });
  await session(alice, 12, 9, eur, 'paid', 'in_person', 'new_patient');
  await session(alice, 5, 10, eur, 'paid', 'remote');
  await session(alice, 3, 11, eur, 'unpaid');
  await session(chloe, 4, 14, chf, 'paid', 'remote', 'new_patient');
}

async function openFromSidebar(page, T, name) {
  await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name, exact: true }).click();
}

async function tileValue(page, label) {
  const tile = page.locator('.dashboard__tile-link').filter({ hasText: label });
  await expectVisible(tile, `the tile ${label}`);
  await page.waitForFunction((el) => !el.querySelector('[data-skeleton]'), await tile.elementHandle());
  return (await tile.locator('.stat-value').textContent())?.trim();
}

export const activityJourneys = {
  async 'dashboard: an empty practice after sign-in, then its figures and recent patients'(page, T, shots, language, server) {
    const A = TEXTS[language];
    await createMasterPassword(page, T);
    // The signed-in practitioner's name from the account profile.
    await expectVisible(page.getByRole('heading', { level: 1, name: `${A.welcome} Claire Martin`, exact: true }), 'the greeting by name');
    await expectVisible(page.getByText(A.noRecent), 'the empty recent patients');
    await expectVisible(page.getByRole('heading', { name: A.readiness }), 'the billing set-up card');
    if ((await tileValue(page, A.totalPatients)) !== '0') fail('an empty practice shows patients');
    await shots('dashboard-empty');

    // Written behind the page's back: the dashboard keeps what it read
    // until a write of its own or the next unlock.
    await seedPractice(server);
    await lock(page, T);
    await unlockWith(page, T, PASSWORD);
    await expectVisible(page.getByRole('heading', { name: A.recent }), 'the recent patients card');
    await expectVisible(page.getByRole('button', { name: /Alice MARTIN/ }), 'a recent patient');
    if ((await tileValue(page, A.totalPatients)) !== '2') fail('the patient count is not 2');
    if ((await tileValue(page, A.unpaid)) !== '1') fail('the unpaid count is not 1');
    const unpaid = page.locator('.dashboard__tile-link').filter({ hasText: A.unpaid });
    if (!(await unpaid.locator('.stat.danger').count())) fail('the unpaid tile is not in the danger tone');
    await shots('dashboard-practice');
    await unpaid.click();
    await page.waitForURL(/\/sessions\?.*paymentStatus=unpaid/);
  },

  async 'activity: every granularity, charts drawn, amounts in the interface form'(page, T, shots, language, server) {
    const A = TEXTS[language];
    await createMasterPassword(page, T);
    await openFromSidebar(page, T, A.stats);
    await expectVisible(page.getByText(A.empty), 'the empty state of an empty practice');
    await shots('activity-empty');

    // Sessions written behind the screen's back show after the next unlock.
    await seedPractice(server);
    await lock(page, T);
    await unlockWith(page, T, PASSWORD);
    await expectVisible(page.getByTestId('activity-period-label').filter({ hasText: A.allData }), 'the all-data period');
    // Two currencies: the note, then each currency's cards in its own money.
    await expectVisible(page.getByText(A.multiCurrency).first(), 'the multi-currency note');
    const eur = page.getByRole('region', { name: 'EUR' });
    const chf = page.getByRole('region', { name: 'CHF' });
    await expectVisible(eur.getByText(A.euros), 'the euro revenue');
    await expectVisible(eur.getByText(A.net), 'the euro net income');
    await expectVisible(chf.getByText(A.francs), 'the franc revenue');
    if (await chf.getByText(A.netRevenue).count()) fail('a franc summary shows the euro net income');
    // Unpaid sessions are told in the danger colour, as on the dashboard;
    // none unpaid, in the ordinary one.
    const unpaidColour = (region) =>
      region.locator('.stat-card').filter({ hasText: A.unpaid }).locator('.stat-card__value').evaluate((el) => getComputedStyle(el).color);
    const danger = await page.evaluate(() => {
      const probe = document.createElement('span');
      probe.style.color = 'hsl(var(--destructive))';
      document.body.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return colour;
    });
    if ((await unpaidColour(eur)) !== danger) fail(`one unpaid session is shown in ${await unpaidColour(eur)}, not ${danger}`);
    if ((await unpaidColour(chf)) === danger) fail('no unpaid session is shown in the danger colour');
    await shots('activity-all-data');
    await eur.locator('.stat-card').filter({ hasText: A.unpaid }).scrollIntoViewIfNeeded();
    await shots('activity-unpaid');

    await page.getByRole('button', { name: A.breakdown }).click();
    await expectVisible(page.getByRole('heading', { name: A.chart }), 'the revenue chart');
    await page.locator('.recharts-surface').first().waitFor({ state: 'visible' });
    if ((await page.locator('.recharts-bar-rectangle').count()) === 0) fail('the chart draws no bar');
    await page.locator('.recharts-surface').first().scrollIntoViewIfNeeded();
    await shots('activity-chart');

    const labels = {};
    for (const [key, name] of Object.entries(A.granularities)) {
      await page.getByRole('radio', { name, exact: true }).click();
      const label = page.getByTestId('activity-period-label');
      await page.waitForFunction((el) => el.textContent !== '' && !el.textContent.includes('('), await label.elementHandle());
      labels[key] = (await label.textContent()).trim();
      await shots(`activity-${key}`);
    }
    const year = String(new Date().getFullYear());
    if (!/^T[1-4] \d{4}$/.test(labels.quarter)) fail(`quarter label ${labels.quarter}`);
    if (!/^\d{4}$/.test(labels.year) || labels.year > year) fail(`year label ${labels.year}`);
    if (!/ - /.test(labels.week)) fail(`week label ${labels.week}`);
    // Choosing a granularity shows the period of the latest activity.
    await expectVisible(page.locator('.recharts-surface').first(), 'the chart of the year');

    await page.getByRole('tab', { name: A.practice }).click();
    await page.getByRole('radio', { name: A.granularities.year, exact: true }).click();
    await expectVisible(page.getByRole('heading', { name: A.modalities }), 'the modality card');
    await shots('activity-practice-year');
    await page.getByRole('radio', { name: A.allData.replace(/ \(.*\)$/, ''), exact: true }).click();
    await expectVisible(page.getByRole('heading', { name: A.noShow }), 'the no-show card');
    await expectVisible(page.getByText(A.allPatients).first(), 'the engagement cards');
    await shots('activity-practice-all');
  },
};
