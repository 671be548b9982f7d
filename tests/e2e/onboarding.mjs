// Journeys of the onboarding wizard (first run to the dashboard, back and
// forth, opened again from the user menu) and of the product tours (started,
// dismissed, remembered after the page is opened again).
import { createMasterPassword, expectUnlocked, expectVisible, fail, openSettingsTab, PASSWORD, reopen, SHOW_TOURS, unlockWith } from './journeys.mjs';

const W = {
  fr: {
    welcome: 'Bienvenue dans TolVarin',
    recovery: 'Sécurisez votre accès',
    identity: 'Votre nom sur les factures',
    tariff: 'Créez votre premier tarif',
    done: 'Vous êtes prêt\u202f!',
    next: 'Suivant',
    prev: 'Précédent',
    skip: 'Passer',
    start: 'Commencer',
    language: 'Langue',
    currentPassword: 'Mot de passe actuel',
    generate: 'Générer mon code',
    confirm: "J'ai noté mon code de récupération en lieu sûr.",
    displayName: 'Nom affiché',
    tariffLabel: 'Libellé du tarif',
    amount: 'Montant',
    relaunch: "Relancer l'onboarding",
    tourGlobal: 'Séances',
    tourActivity: 'Période',
    activity: 'Suivi de mon activité',
    generalTab: 'Général',
    lastFirst: 'Nom puis prénom',
    hideWeekends: 'Masquer les week-ends',
    from: 'De',
    to: 'À',
    followUp: 'Couleur des séances suivi',
  },
  en: {
    welcome: 'Welcome to TolVarin',
    recovery: 'Secure your access',
    identity: 'Your name on invoices',
    tariff: 'Create your first tariff',
    done: "You're all set!",
    next: 'Next',
    prev: 'Previous',
    skip: 'Skip',
    start: 'Get started',
    language: 'Language',
    currentPassword: 'Current password',
    generate: 'Generate my code',
    confirm: 'I have stored my recovery code in a safe place.',
    displayName: 'Displayed name',
    tariffLabel: 'Tariff label',
    amount: 'Amount',
    relaunch: 'Restart onboarding',
    tourGlobal: 'Sessions',
    tourActivity: 'Period',
    activity: 'Activity tracking',
    generalTab: 'General',
    lastFirst: 'Last name then first name',
    hideWeekends: 'Hide weekends',
    from: 'From',
    to: 'To',
    followUp: 'Follow-up session colour',
  },
};

async function createPassword(page, T) {
  await expectVisible(page.getByRole('heading', { name: T.createTitle }), 'the create form');
  await page.getByLabel(T.masterPassword, { exact: true }).fill(PASSWORD);
  await page.getByLabel(T.confirmPassword, { exact: true }).fill(PASSWORD);
  await page.getByRole('button', { name: T.create, exact: true }).click();
}

function wizard(page) {
  return page.getByRole('dialog');
}

async function expectStep(page, title, what) {
  // The step's visible title (the dialog's own name repeats it for screen readers).
  await expectVisible(wizard(page).locator('.wizard__body h2', { hasText: title }), what);
}

async function press(page, name) {
  await wizard(page).getByRole('button', { name, exact: true }).click();
}

async function filledSegments(page) {
  return page.locator('[data-testid="wizard-progress-segment"].wizard__segment--done').count();
}

// The practice's tariffs other than the cancellation one the database starts with.
async function ownTariffs(server) {
  const tariffs = await server.call('list_tariffs');
  return tariffs.filter((t) => !t.is_cancellation);
}

async function setAmount(page, W1, text) {
  const field = wizard(page).getByLabel(W1.amount, { exact: true });
  await field.click();
  await field.fill(text);
}

// Through the wizard with the fewest steps: no recovery code, a display name,
// the default tariff.
async function quickWizard(page, W1) {
  await expectStep(page, W1.welcome, 'the welcome step');
  await press(page, W1.next);
  await expectStep(page, W1.recovery, 'the recovery step');
  await press(page, W1.skip);
  await expectStep(page, W1.identity, 'the identity step');
  await wizard(page).getByLabel(W1.displayName, { exact: true }).fill('Claire Martin');
  await press(page, W1.next);
  await expectStep(page, W1.tariff, 'the tariff step');
  await press(page, W1.next);
  await expectStep(page, W1.done, 'the last step');
  await press(page, W1.start);
  await wizard(page).waitFor({ state: 'detached' });
}

const WIZARD = 'onboarding wizard from the first run to the dashboard, back and forth, with one first tariff';
const TOURS = 'product tours start once, are dismissed and stay seen after the page is opened again';
export const ONBOARDING_JOURNEYS = new Set([WIZARD, TOURS]);

export const onboardingJourneys = {
  async [WIZARD](page, T, shots, language, server) {
    const W1 = W[language];
    await createPassword(page, T);
    await expectStep(page, W1.welcome, 'the welcome step');
    if ((await filledSegments(page)) !== 1) fail('the welcome step should fill one progress segment');
    await shots('wizard-welcome');
    await press(page, W1.next);

    await expectStep(page, W1.recovery, 'the recovery step');
    const next = wizard(page).getByRole('button', { name: W1.next, exact: true });
    if (!(await next.isDisabled())) fail('"next" should wait for a recovery code');
    await wizard(page).getByLabel(W1.currentPassword, { exact: true }).fill(PASSWORD);
    await press(page, W1.generate);
    await expectVisible(wizard(page).getByLabel(W1.confirm), 'the generated code');
    await wizard(page).getByLabel(W1.confirm).check();
    await shots('wizard-recovery-code');
    await press(page, W1.next);

    // The biometric step is passed over: four segments filled.
    await expectStep(page, W1.identity, 'the identity step');
    if ((await filledSegments(page)) !== 4) fail('the identity step should fill four segments');
    if (!(await next.isDisabled())) fail('"next" should wait for a display name');
    await wizard(page).getByLabel(W1.displayName, { exact: true }).fill('Claire Martin');
    await shots('wizard-identity');
    await press(page, W1.next);

    await expectStep(page, W1.tariff, 'the tariff step');
    await wizard(page).getByLabel(W1.tariffLabel, { exact: true }).fill('Séance individuelle');
    await setAmount(page, W1, '70');
    await shots('wizard-tariff');
    await press(page, W1.next);
    await expectStep(page, W1.done, 'the last step');
    await shots('wizard-done');

    // Back to the tariff, a new amount, forward: the same tariff, changed.
    await press(page, W1.prev);
    await expectStep(page, W1.tariff, 'the tariff step again');
    await setAmount(page, W1, '75');
    await press(page, W1.next);
    await expectStep(page, W1.done, 'the last step again');
    // Back to the start (the recovery step is passed over now a code exists).
    for (const title of [W1.tariff, W1.identity, W1.welcome]) {
      await press(page, W1.prev);
      await expectStep(page, title, `going back to "${title}"`);
    }
    for (const title of [W1.identity, W1.tariff, W1.done]) {
      await press(page, W1.next);
      await expectStep(page, title, `going forward to "${title}"`);
    }
    await press(page, W1.start);
    await expectUnlocked(page, T);
    await shots('wizard-dashboard');

    let tariffs = await ownTariffs(server);
    if (tariffs.length !== 1 || tariffs[0].label !== 'Séance individuelle' || tariffs[0].amount_minor !== 7500 || !tariffs[0].is_default) {
      fail(`one default tariff of 75 expected, found ${JSON.stringify(tariffs)}`);
    }
    const identity = await server.call('get_invoice_settings');
    if (identity.display_name !== 'Claire Martin') fail('the display name was not saved');
    if ((await server.call('get_onboarding_status')) !== true) fail('the onboarding was not marked complete');

    // Opened again from the user menu: it starts over and keeps the one tariff.
    await page.getByRole('button', { name: T.accountMenu }).click();
    await page.getByRole('menuitem', { name: W1.relaunch }).click();
    await expectStep(page, W1.welcome, 'the wizard opened again');
    for (const title of [W1.identity, W1.tariff]) {
      await press(page, W1.next);
      await expectStep(page, title, `"${title}" when opened again`);
    }
    const label = await wizard(page).getByLabel(W1.tariffLabel, { exact: true }).inputValue();
    if (label !== 'Séance individuelle') fail(`the tariff step shows "${label}" instead of the tariff made before`);
    await press(page, W1.next);
    await press(page, W1.start);
    await expectUnlocked(page, T);
    tariffs = await ownTariffs(server);
    if (tariffs.length !== 1) fail(`reopening the wizard made ${tariffs.length} tariffs`);
  },

  async [TOURS](page, T, shots, language) {
    const W1 = W[language];
    await page.evaluate((flag) => {
      window.sessionStorage.setItem(flag, 'yes');
      for (const id of ['global', 'sessions', 'patient', 'activity']) window.localStorage.removeItem(`tolvarin:tour:${id}:done`);
    }, SHOW_TOURS);
    await page.reload();
    await createPassword(page, T);
    await quickWizard(page, W1);

    // The sidebar's tour follows the first onboarding.
    const popover = page.locator('.driver-popover');
    await expectVisible(popover.getByText(W1.tourGlobal, { exact: true }), 'the global tour');
    await shots('tour-global');
    await page.keyboard.press('Escape');
    await popover.waitFor({ state: 'detached' });

    await page.getByRole('link', { name: W1.activity }).first().click();
    await expectVisible(popover.getByText(W1.tourActivity, { exact: true }), 'the activity tour');
    await shots('tour-activity');
    await popover.locator('.driver-popover-close-btn').click();
    await popover.waitFor({ state: 'detached' });
    const marks = await page.evaluate(() =>
      ['global', 'activity'].map((id) => window.localStorage.getItem(`tolvarin:tour:${id}:done`)),
    );
    if (marks.join() !== '1,1') fail(`the closed tours were not remembered: ${marks}`);

    // Opened again (as after a restart): seen tours stay away.
    await page.reload();
    await unlockWith(page, T, PASSWORD);
    await expectUnlocked(page, T);
    await page.getByRole('link', { name: W1.activity }).first().click();
    await page.waitForTimeout(1500);
    if ((await popover.count()) > 0) fail('a tour already seen started again');
    await shots('tour-remembered');
  },
};

export const settingsJourneys = {
  async 'general settings tab saves the display preferences and reads them back'(page, T, shots, language) {
    const W1 = W[language];
    await createMasterPassword(page, T);
    await openSettingsTab(page, T, W1.generalTab);
    const panel = page.locator('#settings-panel-general');
    await panel.getByRole('radio', { name: W1.lastFirst }).click();
    await panel.getByRole('radio', { name: W1.hideWeekends }).click();
    await panel.getByRole('group', { name: W1.followUp }).getByRole('button').first().click();
    const start = panel.getByLabel(W1.from, { exact: true });
    await start.fill('20');
    await start.press('Enter');
    await expectVisible(panel.getByLabel(W1.to, { exact: true }).and(page.locator('[value="21"]')), 'the end hour pushed to 21');
    await shots('settings-general-saved');

    await reopen(page, T);
    await openSettingsTab(page, T, W1.generalTab);
    const again = page.locator('#settings-panel-general');
    const checks = [
      [again.getByRole('radio', { name: W1.lastFirst, checked: true }), 'the name order'],
      [again.getByRole('radio', { name: W1.hideWeekends, checked: true }), 'the hidden weekends'],
      [again.getByRole('group', { name: W1.followUp }).locator('[aria-pressed="true"]'), 'the chosen colour'],
    ];
    for (const [locator, what] of checks) await expectVisible(locator, `${what} read back`);
    if ((await again.getByLabel(W1.from, { exact: true }).inputValue()) !== '20') fail('the start hour was not read back');
    if ((await again.getByLabel(W1.to, { exact: true }).inputValue()) !== '21') fail('the end hour was not read back');
    await shots('settings-general-read-back');
  },
};
