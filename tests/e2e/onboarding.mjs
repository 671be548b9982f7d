// Journeys of the onboarding wizard (first run to the dashboard, back and
// forth, opened again from the user menu) and of the product tours (started,
// dismissed, remembered after the page is opened again).
import { createMasterPassword, expectUnlocked, expectVisible, fail, openSettingsTab, PASSWORD, reopen, SHOW_TOURS, TEXTS, unlockWith } from './journeys.mjs';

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
    defaultLabel: 'Séance',
    tourGlobal: 'Séances',
    tourActivity: 'Période',
    tourPatient: 'Fiche patient',
    tourNext: 'Suivant',
    tourClose: 'Fermer',
    activity: 'Suivi de mon activité',
    generalTab: 'Général',
    lastFirst: 'Nom puis prénom',
    hideWeekends: 'Masquer les week-ends',
    from: 'De',
    to: 'À',
    followUp: 'Couleur des séances suivi',
    tariffStep: 'Créer un tarif de consultation',
    sessions: 'Séances',
    addSession: 'Ajouter une séance',
    newSession: 'Nouvelle séance',
    appliedTariff: 'Tarif appliqué',
    defaultOption: 'Séance – 60,00 €',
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
    defaultLabel: 'Session',
    tourGlobal: 'Sessions',
    tourActivity: 'Period',
    tourPatient: 'Patient profile',
    tourNext: 'Next',
    tourClose: 'Close',
    activity: 'Activity tracking',
    generalTab: 'General',
    lastFirst: 'Last name then first name',
    hideWeekends: 'Hide weekends',
    from: 'From',
    to: 'To',
    followUp: 'Follow-up session colour',
    tariffStep: 'Create a consultation tariff',
    sessions: 'Sessions',
    addSession: 'Add session',
    newSession: 'New session',
    appliedTariff: 'Applied tariff',
    defaultOption: 'Session – €60.00',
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

// A step just shown has the focus inside the wizard, on something that can
// be seen (a field or its heading), and the next Tab stays there too.
async function expectFocusInWizard(page, what) {
  const focus = () =>
    page.evaluate(() => {
      const focused = document.activeElement;
      const box = focused?.getBoundingClientRect();
      return {
        inside: focused !== document.body && Boolean(focused?.closest('.wizard')),
        sized: Boolean(box && box.width > 0 && box.height > 0),
        what: focused?.outerHTML.slice(0, 100) ?? 'nothing',
      };
    });
  let now = await focus();
  for (let tries = 0; tries < 40 && !now.inside; tries += 1) {
    await page.waitForTimeout(50);
    now = await focus();
  }
  if (!now.inside || !now.sized) fail(`${what}: the focus is on ${now.what}`);
  await page.keyboard.press('Tab');
  const next = await focus();
  if (!next.inside || !next.sized) fail(`${what}: Tab goes to ${next.what}`);
  await page.keyboard.press('Shift+Tab');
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
const FIRST_TARIFF = "the wizard's first tariff ticks the dashboard's checklist and is offered at once by the session form";
export const ONBOARDING_JOURNEYS = new Set([WIZARD, TOURS, FIRST_TARIFF]);

export const onboardingJourneys = {
  async [WIZARD](page, T, shots, language, server) {
    const W1 = W[language];
    await createPassword(page, T);
    await expectStep(page, W1.welcome, 'the welcome step');
    if ((await filledSegments(page)) !== 1) fail('the welcome step should fill one progress segment');
    await shots('wizard-welcome');
    await press(page, W1.next);

    await expectStep(page, W1.recovery, 'the recovery step');
    await expectFocusInWizard(page, 'the recovery step');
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
    await expectFocusInWizard(page, 'the identity step');
    if (!(await next.isDisabled())) fail('"next" should wait for a display name');
    await wizard(page).getByLabel(W1.displayName, { exact: true }).fill('Claire Martin');
    await shots('wizard-identity');
    await press(page, W1.next);

    await expectStep(page, W1.tariff, 'the tariff step');
    await expectFocusInWizard(page, 'the tariff step');
    await wizard(page).getByLabel(W1.tariffLabel, { exact: true }).fill('Séance individuelle');
    await setAmount(page, W1, '70');
    await shots('wizard-tariff');
    await press(page, W1.next);
    await expectStep(page, W1.done, 'the last step');
    await expectFocusInWizard(page, 'the last step');
    await shots('wizard-done');

    // Back to the tariff, a new amount, forward: the same tariff, changed.
    await press(page, W1.prev);
    await expectStep(page, W1.tariff, 'the tariff step again');
    await expectFocusInWizard(page, 'the tariff step, back from the last');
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

    // The tariff is now used by a session: a wizard opened again must leave
    // it as it is.
    const patient = await server.call('create_patient', { input: { first_name: 'Anne', last_name: 'Martin', mutuelle_sessions: 0 } });
    await server.call('create_session', {
      input: {
        patient_id: patient.id,
        date_start: '2025-01-06T10:00',
        duration_min: 50,
        modality: 'in_person',
        motive: 'new_patient',
        status: 'completed',
        payment_status: 'unpaid',
        tariff_id: tariffs[0].id,
        payment_method: null,
      },
    });

    // Opened again from the user menu: it starts over with a fresh draft and
    // creates the tariff it is given, beside the one in use.
    const relaunch = async () => {
      await page.getByRole('button', { name: T.accountMenu }).click();
      await page.getByRole('menuitem', { name: W1.relaunch }).click();
      await expectStep(page, W1.welcome, 'the wizard opened again');
      for (const title of [W1.identity, W1.tariff]) {
        await press(page, W1.next);
        await expectStep(page, title, `"${title}" when opened again`);
      }
    };
    await relaunch();
    const label = await wizard(page).getByLabel(W1.tariffLabel, { exact: true }).inputValue();
    if (label !== W1.defaultLabel) fail(`the tariff step of a new run shows "${label}" instead of a fresh draft`);
    await wizard(page).getByLabel(W1.tariffLabel, { exact: true }).fill('Séance de couple');
    await setAmount(page, W1, '85');
    await press(page, W1.next);
    await expectStep(page, W1.done, 'the last step of the new run');
    await press(page, W1.start);
    await expectUnlocked(page, T);
    tariffs = await ownTariffs(server);
    const byLabel = Object.fromEntries(tariffs.map((t) => [t.label, t]));
    if (tariffs.length !== 2 || byLabel['Séance individuelle']?.amount_minor !== 7500 || byLabel['Séance de couple']?.amount_minor !== 8500) {
      fail(`a new tariff beside the one in use expected, found ${JSON.stringify(tariffs)}`);
    }
    if (!byLabel['Séance de couple'].is_default) fail('the new run\'s tariff is not the default one');

    // A third run given the tariff in use again: refused with its reason,
    // the wizard stays on the step.
    await relaunch();
    await wizard(page).getByLabel(W1.tariffLabel, { exact: true }).fill('Séance individuelle');
    await setAmount(page, W1, '75');
    await press(page, W1.next);
    await expectVisible(page.getByText(T.duplicate), 'the duplicate refusal with its reason');
    await expectStep(page, W1.tariff, 'the tariff step kept after the refusal');
    await shots('wizard-tariff-duplicate');
    if ((await ownTariffs(server)).length !== 2) fail('the refused run changed the tariffs');
  },

  async [FIRST_TARIFF](page, T, shots, language) {
    const W1 = W[language];
    await createPassword(page, T);
    // The screens behind the wizard have read the practice's tariffs already:
    // the one the wizard makes must reach them without reading them again.
    await quickWizard(page, W1);
    await expectUnlocked(page, T);
    const step = page.locator('.readiness__step', { hasText: W1.tariffStep });
    await expectVisible(step, 'the billing checklist');
    try {
      await page.locator('.readiness__step--done', { hasText: W1.tariffStep }).waitFor();
    } catch {
      fail("the checklist keeps the wizard's tariff unticked");
    }
    await shots('checklist-after-wizard');

    await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: W1.sessions, exact: true }).click();
    await page.getByRole('button', { name: W1.addSession }).first().click();
    const dialog = page.getByRole('dialog', { name: W1.newSession });
    await expectVisible(dialog, 'the new-session dialog');
    const tariff = dialog.getByLabel(W1.appliedTariff, { exact: true });
    try {
      await page.waitForFunction(
        ([select, text]) => select.selectedOptions[0]?.textContent.replace(/[\u00a0\u202f]/g, ' ') === text,
        [await tariff.elementHandle(), W1.defaultOption],
      );
    } catch {
      const options = await tariff.locator('option').allInnerTexts();
      fail(`the session form does not offer the wizard's tariff: ${JSON.stringify(options)}`);
    }
    // The patient list the form opens with (empty in a new practice) folds
    // once the focus leaves its box.
    await dialog.getByRole('heading', { name: W1.newSession }).click();
    await dialog.getByRole('listbox').waitFor({ state: 'detached' });
    await shots('session-form-with-wizard-tariff');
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
    // Its close button is named in the interface's language.
    await popover.getByRole('button', { name: W1.tourClose, exact: true }).click();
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
    // A tour starts once its screen is there: wait for the screen, then a while.
    await page.waitForURL(/\/activity-tracking/);
    await page.waitForTimeout(1500);
    if ((await popover.count()) > 0) fail('a tour already seen started again');
    await shots('tour-remembered');
  },
  async 'a screen tour left unfinished waits behind the gate, then Escape closes it for good'(page, T, shots, language, server) {
    const W1 = W[language];
    await page.evaluate((flag) => {
      window.sessionStorage.setItem(flag, 'yes');
      window.localStorage.removeItem('tolvarin:tour:patient:done');
    }, SHOW_TOURS);
    await page.reload();
    await createMasterPassword(page, T);
    const patient = await server.call('create_patient', { input: { first_name: 'Anne', last_name: 'Martin', mutuelle_sessions: 0 } });
    // The tour may come up as soon as the gate is gone: the dialog it
    // shows is not waited away.
    const unlock = async () => {
      await unlockWith(page, T, PASSWORD);
      await page.getByRole('heading', { name: T.unlockTitle }).waitFor({ state: 'detached' });
    };
    await page.goto(new URL(`/patients/${patient.id}`, page.url()).href);
    await unlock();
    const popover = page.locator('.driver-popover');
    await expectVisible(popover.getByText(W1.tourPatient, { exact: true }), 'the patient tour');
    // Opened on a screen that never loaded the onboarding wizard, the
    // popover still speaks in the application's type, its buttons in the
    // primary colour.
    const look = await popover.evaluate((el) => {
      const probe = document.createElement('span');
      probe.style.color = 'hsl(var(--primary))';
      document.body.append(probe);
      const primary = getComputedStyle(probe).color;
      probe.remove();
      return {
        primary,
        font: getComputedStyle(el.querySelector('.driver-popover-description')).fontFamily,
        next: getComputedStyle(el.querySelector('.driver-popover-next-btn')).backgroundColor,
      };
    });
    if (!look.font.includes('Quicksand')) fail(`the tour is written in ${look.font}`);
    if (look.next !== look.primary) fail(`the tour's next button is ${look.next}, not the primary ${look.primary}`);
    // Left at its second step, unfinished.
    await popover.getByRole('button', { name: W1.tourNext }).click();

    // Opened again on the patient's page: the gate comes first, with no tour
    // over it, and takes the pointer.
    await page.reload();
    await expectVisible(page.getByRole('heading', { name: T.unlockTitle }), 'the gate');
    await page.waitForTimeout(1500);
    if ((await popover.count()) > 0) fail('the tour started over the gate');
    await shots('tour-behind-gate');
    await unlock();

    // Unlocked, the screen is shown: the tour starts again, and Escape ends it.
    await expectVisible(popover.getByText(W1.tourPatient, { exact: true }), 'the patient tour after the unlock');
    await shots('tour-patient');
    await page.keyboard.press('Escape');
    await popover.waitFor({ state: 'detached' });
    if ((await page.evaluate(() => window.localStorage.getItem('tolvarin:tour:patient:done'))) !== '1') {
      fail('the tour closed with Escape was not remembered');
    }
    await page.reload();
    await unlockWith(page, T, PASSWORD);
    await expectUnlocked(page, T);
    await page.waitForTimeout(1500);
    if ((await popover.count()) > 0) fail('a tour closed with Escape started again');
  },
};

// The texts the settings tabs' read-back journey clicks or waits for.
const S = {
  fr: {
    tabs: {
      general: 'Général',
      security: 'Sécurité',
      privacy: 'Télémétrie',
      billing: 'Facturation',
      smtp: "Serveur d'envoi",
      email_templates: "Modèles d'e-mail",
      tariffs: 'Tarifs',
      backup: 'Sauvegarde',
    },
    exportOn: 'Activé — vos créneaux sont publiés',
    exportToast: 'Export activé — lien iCal disponible',
    allow: 'Autoriser',
    allowed: 'Statut actuel\u202f: autorisé',
    invoiceKind: 'Facture',
    openAfter: 'Ouvrir la facture après génération',
    numberingSaved: 'Numérotation enregistrée.',
    billingSaved: 'Paramètres de facturation enregistrés.',
    smtpSaved: 'Paramètres email enregistrés.',
    senderRefused: 'Saisissez une adresse e-mail d’expéditeur valide (par exemple cabinet@exemple.fr).',
    templatesSaved: 'Modèles enregistrés.',
    body: 'Corps email (1 facture)',
    bodyText: 'Bien à vous,',
    backupSaved: 'Préférences enregistrées',
    backupAuto: 'Sauvegarder automatiquement sur cet ordinateur',
  },
  en: {
    tabs: {
      general: 'General',
      security: 'Security',
      privacy: 'Privacy',
      billing: 'Billing',
      smtp: 'Mail server',
      email_templates: 'Email templates',
      tariffs: 'Tariffs',
      backup: 'Backup',
    },
    exportOn: 'Enabled — your slots are published',
    exportToast: 'Export enabled — iCal link available',
    allow: 'Allow',
    allowed: 'Current status: allowed',
    invoiceKind: 'Invoice',
    openAfter: 'Open invoice after generation',
    numberingSaved: 'Numbering saved.',
    billingSaved: 'Billing settings saved.',
    smtpSaved: 'Email settings saved.',
    senderRefused: 'Enter a valid sender email address (for example office@example.com).',
    templatesSaved: 'Templates saved.',
    body: 'Email body (1 invoice)',
    bodyText: 'Kind regards,',
    backupSaved: 'Preferences saved',
    backupAuto: 'Automatically back up on this computer',
  },
};

const panelOf = (page, tab) => page.locator(`#settings-panel-${tab}`);
const toastWith = (page, text) => page.locator('[data-sonner-toast]').filter({ hasText: text });

async function expectValue(locator, value, what) {
  const shown = await locator.inputValue();
  if (shown !== value) fail(`${what} reads "${shown}" instead of "${value}" after the page was opened again`);
}

const SMTP = [
  ['#smtp-host', 'smtp.cabinet-lilas.fr'],
  ['#smtp-port', '2525'],
  ['#smtp-from-email', 'contact@cabinet-lilas.fr'],
  ['#smtp-username', 'contact@cabinet-lilas.fr'],
  ['#smtp-password', 'mot-de-passe-smtp'],
];
const SUBJECT = 'Votre facture — {{last_name}}';

// One row per settings tab (the general tab's display preferences have their
// own journey): what is changed and saved, and how the tab shows it once the
// page has been opened again and the database unlocked anew.
const TAB_CHANGES = [
  {
    tab: 'general',
    async change(page, L) {
      await panelOf(page, 'general').getByRole('switch').click();
      await expectVisible(toastWith(page, L.exportToast), 'the export switched on');
    },
    async check(page, L) {
      const toggle = panelOf(page, 'general').getByRole('switch');
      await expectVisible(toggle.and(page.locator('[aria-checked="true"]')), 'the calendar export still on');
      await toggle.scrollIntoViewIfNeeded();
      await expectVisible(panelOf(page, 'general').getByText(L.exportOn), 'the switched-on text');
    },
  },
  {
    tab: 'security',
    async change(page, _L, T) {
      const panel = panelOf(page, 'security');
      await panel.getByRole('button', { name: T.generate }).click();
      await panel.getByPlaceholder(T.passwordPlaceholder, { exact: true }).fill(PASSWORD);
      await panel.getByRole('button', { name: T.confirm, exact: true }).click();
      await page.getByRole('dialog').getByLabel(T.acknowledge).check();
      await page.getByRole('dialog').getByRole('button', { name: T.close, exact: true }).filter({ hasText: T.close }).click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
    },
    async check(page, _L, T) {
      await expectVisible(panelOf(page, 'security').getByText(T.activeCode), 'the active recovery code');
      if (await page.getByText(T.banner).isVisible()) fail('the recovery banner is back although a code exists');
    },
  },
  {
    tab: 'privacy',
    async change(page, L) {
      await panelOf(page, 'privacy').getByRole('radio', { name: L.allow, exact: true }).click();
      await expectVisible(panelOf(page, 'privacy').getByText(L.allowed), 'the allowed status');
    },
    async check(page, L) {
      const panel = panelOf(page, 'privacy');
      await expectVisible(panel.getByRole('radio', { name: L.allow, exact: true, checked: true }), 'the allowed choice');
      await expectVisible(panel.getByText(L.allowed), 'the allowed status');
    },
  },
  {
    tab: 'billing',
    async change(page, L, T) {
      const panel = panelOf(page, 'billing');
      const next = panel.locator('#inv-num-next');
      await expectVisible(next, 'the numbering block');
      await next.fill('12');
      await panel.locator('.numbering').getByRole('button', { name: T.save, exact: true }).click();
      await expectVisible(toastWith(page, L.numberingSaved), 'the numbering saved');
      await panel.locator('#invoice-prefix').fill('CAB');
      await panel.getByRole('radio', { name: L.invoiceKind, exact: true }).click();
      await panel.locator('#invoice-display-name').fill('Claire Dubois');
      await panel.getByLabel(L.openAfter).uncheck();
      await panel.locator('.billing__actions').getByRole('button', { name: T.save, exact: true }).click();
      await expectVisible(toastWith(page, L.billingSaved), 'the billing settings saved');
      const input = panel.getByLabel(T.addMethod);
      await input.fill('Lydia');
      await input.press('Enter');
      await expectVisible(toastWith(page, T.methodsSaved), 'the payment methods saved');
    },
    async check(page, L, T) {
      const panel = panelOf(page, 'billing');
      await expectVisible(panel.locator('#inv-num-next'), 'the numbering block');
      await expectValue(panel.locator('#inv-num-next'), '12', 'the next invoice number');
      await expectValue(panel.locator('#invoice-prefix'), 'CAB', 'the prefix');
      await expectValue(panel.locator('#invoice-display-name'), 'Claire Dubois', 'the display name');
      await expectVisible(panel.getByRole('radio', { name: L.invoiceKind, exact: true, checked: true }), 'the document kind');
      if (await panel.getByLabel(L.openAfter).isChecked()) fail('"open after generation" came back ticked');
      await expectVisible(panel.getByRole('region', { name: T.paymentMethods }).getByText('Lydia', { exact: true }), 'the added payment method');
      await panel.locator('#invoice-display-name').scrollIntoViewIfNeeded();
    },
  },
  {
    tab: 'smtp',
    async change(page, L, T, shots) {
      const panel = panelOf(page, 'smtp');
      await expectVisible(panel.locator('#smtp-host'), 'the SMTP form');
      for (const [field, value] of SMTP) await panel.locator(field).fill(value);
      await panel.locator('#smtp-security').selectOption('ssl_tls');
      // A sender the core refuses: said at its field, in the interface's words.
      const sender = panel.locator('#smtp-from-email');
      await sender.fill('cabinet@exemple');
      await panel.getByRole('button', { name: T.save, exact: true }).click();
      const refused = panel.getByRole('alert').filter({ hasText: L.senderRefused });
      await expectVisible(refused, 'the refused sender at its field');
      await expectVisible(toastWith(page, L.senderRefused), 'the refused sender in the toast');
      if ((await sender.getAttribute('aria-invalid')) !== 'true' || (await sender.getAttribute('aria-describedby')) !== (await refused.getAttribute('id'))) {
        fail('the refusal is not tied to the sender field');
      }
      if ((await page.getByText(/Validation error|format is invalid/).count()) > 0) fail("the core's own wording is shown");
      await shots('settings-smtp-sender-refused');
      await sender.fill(SMTP.find(([field]) => field === '#smtp-from-email')[1]);
      await refused.waitFor({ state: 'detached' });
      await panel.getByRole('button', { name: T.save, exact: true }).click();
      await expectVisible(toastWith(page, L.smtpSaved), 'the SMTP settings saved');
    },
    async check(page) {
      const panel = panelOf(page, 'smtp');
      await expectVisible(panel.locator('#smtp-host'), 'the SMTP form');
      for (const [field, value] of SMTP) await expectValue(panel.locator(field), value, field);
      await expectValue(panel.locator('#smtp-security'), 'ssl_tls', 'the security');
    },
  },
  {
    tab: 'email_templates',
    async change(page, L, T) {
      const panel = panelOf(page, 'email_templates');
      await panel.locator('#template-subject').fill(SUBJECT);
      await panel.getByRole('textbox', { name: L.body }).click();
      await page.keyboard.press('Control+End');
      await page.keyboard.press('Enter');
      await page.keyboard.type(L.bodyText);
      await panel.getByRole('button', { name: T.save, exact: true }).click();
      await expectVisible(toastWith(page, L.templatesSaved), 'the templates saved');
    },
    async check(page, L) {
      const panel = panelOf(page, 'email_templates');
      await expectVisible(panel.locator('#template-subject'), 'the subject');
      await expectValue(panel.locator('#template-subject'), SUBJECT, 'the subject');
      await expectVisible(panel.getByRole('textbox', { name: L.body }).getByText(L.bodyText), 'the body line');
    },
  },
  {
    tab: 'tariffs',
    async change(page, _L, T) {
      const panel = page.getByTestId('tariffs-page');
      await panel.getByRole('button', { name: T.createTariff }).first().click();
      const dialog = page.getByRole('dialog', { name: T.createTariff });
      await dialog.getByLabel(T.tariffLabel, { exact: true }).fill('Séance de couple');
      const amount = dialog.getByLabel(T.amount, { exact: true });
      await amount.click();
      await amount.fill('85');
      await dialog.getByRole('button', { name: T.saveTariff, exact: true }).click();
      await dialog.waitFor({ state: 'detached' });
    },
    async check(page, _L, T) {
      const card = page.getByTestId('tariffs-page').getByRole('article', { name: 'Séance de couple', exact: true });
      await expectVisible(card.getByText(T.money('85.00')), 'the created tariff with its amount');
    },
  },
  {
    tab: 'backup',
    async change(page, L) {
      const panel = panelOf(page, 'backup');
      await panel.locator('#backup-frequency').selectOption('168');
      await expectVisible(toastWith(page, L.backupSaved), 'the frequency saved');
      await panel.getByRole('switch', { name: L.backupAuto }).click();
      await expectVisible(panel.locator('#backup-frequency:disabled'), 'the frequency disabled with automatic backup off');
    },
    async check(page, L) {
      const panel = panelOf(page, 'backup');
      await expectVisible(panel.locator('#backup-frequency:disabled'), 'the frequency, disabled');
      await expectValue(panel.locator('#backup-frequency'), '168', 'the frequency');
      const on = await panel.getByRole('switch', { name: L.backupAuto }).getAttribute('aria-checked');
      if (on !== 'false') fail('automatic backup came back on');
    },
  },
];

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

  async 'every settings tab saves its fields and reads them back after the page is opened again'(page, T, shots, language) {
    const L = S[language];
    const B = TEXTS[language];
    await createMasterPassword(page, T);
    for (const { tab, change } of TAB_CHANGES) {
      await openSettingsTab(page, T, L.tabs[tab]);
      await change(page, L, B, shots);
      await shots(`settings-${tab}-saved`);
    }
    await reopen(page, T);
    for (const { tab, check } of TAB_CHANGES) {
      await openSettingsTab(page, T, L.tabs[tab]);
      await check(page, L, B);
      await shots(`settings-${tab}-read-back`);
    }
  },
};
