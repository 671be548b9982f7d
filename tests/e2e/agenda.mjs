// End-to-end journeys of the agenda and of the calendar export, in both
// interface languages: the week with sessions and the external calendar's
// events side by side, a session created from an empty slot and another
// moved by drag and drop, a conflict shown and ignored, a month of 150
// sessions, and the export switched on and off against the calendar
// stand-in. Starting records are made through the core's own commands.
import { createMasterPassword, expectFocusOn, expectUnlocked, expectVisible, fail, PASSWORD, tabTo, unlockWith } from './journeys.mjs';

const TEXTS = {
  fr: {
    agenda: 'Agenda',
    newSession: 'Nouvelle séance',
    save: 'Enregistrer',
    moveTitle: 'Déplacer la séance',
    move: 'Déplacer',
    moved: 'Séance déplacée',
    conflicts: "Conflits avec l'agenda personnel",
    ignore: 'Ignorer',
    ignoredTab: /^Ignorés/,
    noActive: 'Aucun conflit actif.',
    month: 'Mois',
    settings: 'Paramètres',
    exportTitle: 'Synchronisation sortante',
    exportOn: 'Activé — vos créneaux sont publiés',
    exportOff: 'Désactivé',
    link: 'Votre lien iCal privé',
    disabledToast: 'Export désactivé',
    noPatient: 'Veuillez sélectionner un patient.',
    planned: 'Planifié',
    selectSession: 'Sélectionner la séance',
    modality: 'Modalité',
    remote: 'À distance',
    bulkDone: '1 séance(s) mise(s) à jour',
  },
  en: {
    agenda: 'Agenda',
    newSession: 'New session',
    save: 'Save',
    moveTitle: 'Move session',
    move: 'Move',
    moved: 'Session moved',
    conflicts: 'Personal calendar conflicts',
    ignore: 'Ignore',
    ignoredTab: /^Ignored/,
    noActive: 'No active conflicts.',
    month: 'Month',
    settings: 'Settings',
    exportTitle: 'Outgoing sync',
    exportOn: 'Enabled — your slots are published',
    exportOff: 'Disabled',
    link: 'Your private iCal link',
    disabledToast: 'Export disabled',
    noPatient: 'Please select a patient.',
    planned: 'Planned',
    selectSession: 'Select session',
    modality: 'Modality',
    remote: 'Remote',
    bulkDone: '1 session(s) updated',
  },
};

const pad = (n) => String(n).padStart(2, '0');
const dayKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const sessionTime = (d) => `${dayKey(d)}T${pad(d.getHours())}h${pad(d.getMinutes())}`;

// A day of the week shown at first (Monday = 0), at the given local time.
function thisWeek(weekday, hours, minutes = 0) {
  const now = new Date();
  const monday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - ((now.getDay() + 6) % 7));
  return new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + weekday, hours, minutes);
}

// The patients of each server who already have a session (their first is a
// new-patient session, the later ones follow-ups).
const seen = new WeakMap();

async function addSession(server, patient, when, duration = 45) {
  const ended = when.getTime() + duration * 60_000 <= Date.now();
  if (!seen.has(server)) seen.set(server, new Set());
  const first = !seen.get(server).has(patient.id);
  seen.get(server).add(patient.id);
  return server.call('create_session', {
    input: {
      patient_id: patient.id,
      date_start: sessionTime(when),
      duration_min: duration,
      modality: 'in_person',
      motive: first ? 'new_patient' : 'follow_up',
      status: ended ? 'completed' : 'to_do',
      payment_status: 'unpaid',
      tariff_id: null,
      payment_method: null,
    },
  });
}

// The external calendar's events, stored by a synchronisation pass.
async function syncEvents(server, events) {
  await server.account.control('calendar_events', { events });
  const deadline = Date.now() + 15_000;
  for (;;) {
    await server.answer('trigger_calendar_sync');
    const stored = await server.call('get_calendar_sync_status');
    if (stored.event_count === events.length && stored.last_synced_at) return;
    if (Date.now() > deadline) fail(`the synchronisation stored ${stored.event_count} of ${events.length} events`);
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
}

function event(id, summary, start, end) {
  return { id, agenda_id: 'perso', uid: `${id}@cal`, summary, dtstart: start.toISOString(), dtend: end.toISOString(), all_day: false, status: 'CONFIRMED', sequence: 0, agenda: { name: 'Perso', color: '#3366ff' } };
}

async function openAgenda(page, T, A, view = 'week') {
  const origin = new URL(page.url()).origin;
  await page.goto(`${origin}/agenda?view=${view}&showCancelled=true`);
  await unlockWith(page, T, PASSWORD);
  await expectUnlocked(page, T);
  await expectVisible(page.getByRole('heading', { name: A.agenda, level: 1 }), 'the agenda');
}

// The same in the week two weeks ahead, where every slot is still to come.
const laterWeek = (weekday, hours, minutes = 0) => thisWeek(weekday + 14, hours, minutes);

async function showWeekOf(page, day) {
  const field = page.locator('.agenda-toolbar__date');
  await field.fill(dayKey(day));
  await field.press('Enter');
}

const chip = (page, id) => page.locator(`[data-agenda-chip][data-session-id="${id}"]`);
const column = (page, day) => page.locator(`.agenda-column[data-day="${dayKey(day)}"]`);

export const agendaJourneys = {
  async 'agenda: the week beside the external calendar, create from a slot, move by drag and drop'(page, T, shots, language, server) {
    const A = TEXTS[language];
    await createMasterPassword(page, T);
    const patient = await server.call('create_patient', { input: { first_name: 'Agathe', last_name: 'Lemaire', mutuelle_sessions: 0 } });
    const wednesday = laterWeek(2, 10);
    const session = await addSession(server, patient, wednesday);
    await syncEvents(server, [event('dentist', 'Dentiste', laterWeek(1, 9), laterWeek(1, 10, 30))]);
    await openAgenda(page, T, A);
    await showWeekOf(page, laterWeek(0, 0));
    await expectVisible(chip(page, session.id), 'the session in the week');
    await expectVisible(page.locator('[data-agenda-event="dentist"]'), 'the external event in the week');
    await shots('agenda-week');

    // An empty slot: Friday 09:00 (two rows below 07:00).
    const box = await column(page, laterWeek(4, 0)).boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + 2 * 56 + 5);
    const dialog = page.getByRole('dialog', { name: A.newSession });
    await expectVisible(dialog, 'the new-session dialog from the slot');
    await dialog.getByRole('combobox', { name: 'Patient' }).fill('Agathe');
    await dialog.getByRole('option', { name: /Agathe/ }).click();
    await shots('agenda-create-from-slot');
    await dialog.getByRole('button', { name: A.save, exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    const created = (await server.call('list_sessions', { query: { patient_id: patient.id } })).items.find((s) => s.date_start === sessionTime(laterWeek(4, 9)));
    if (!created) fail('no session was created at 09:00 on Friday');
    await expectVisible(chip(page, created.session_id), 'the created session in the week');

    // Wednesday 10:00 dragged to Friday 11:00.
    const from = await chip(page, session.id).boundingBox();
    const friday = await column(page, laterWeek(4, 0)).boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + 5);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2 + 20, from.y + 20, { steps: 4 });
    await page.mouse.move(friday.x + friday.width / 2, friday.y + 4 * 56 + 2, { steps: 8 });
    await page.mouse.up();
    const confirm = page.getByRole('dialog', { name: A.moveTitle });
    await expectVisible(confirm, 'the move confirmation');
    await shots('agenda-move-confirm');
    await confirm.getByRole('button', { name: A.move, exact: true }).click();
    await expectVisible(page.getByText(A.moved), 'the move toast');
    const moved = await server.call('get_session', { id: session.id });
    if (moved.date_start !== sessionTime(laterWeek(4, 11))) fail(`the session was moved to ${moved.date_start}`);
    await expectVisible(column(page, laterWeek(4, 0)).locator(`[data-session-id="${session.id}"]`), 'the moved session on Friday');
    await shots('agenda-after-move');
  },

  async 'agenda: a session created from a day column by keyboard alone, the figures side by side at 800 px'(page, T, shots, language, server) {
    const A = TEXTS[language];
    await createMasterPassword(page, T);
    const patient = await server.call('create_patient', { input: { first_name: 'Agathe', last_name: 'Lemaire', mutuelle_sessions: 0 } });
    // A week with a session shows its grid.
    await addSession(server, patient, laterWeek(2, 10));
    await openAgenda(page, T, A);
    await showWeekOf(page, laterWeek(0, 0));

    // Friday's column, reached with the Tab key, then Enter: the form opens
    // clean, nothing submitted yet.
    const friday = column(page, laterWeek(4, 0));
    // A screen reader names the column by its day in words, not by a code.
    const dayInWords = new Intl.DateTimeFormat(language === 'fr' ? 'fr-FR' : 'en-GB', {
      weekday: 'long',
      day: 'numeric',
      month: 'long',
      year: 'numeric',
    }).format(laterWeek(4, 0));
    if ((await friday.getAttribute('aria-label')) !== dayInWords) fail(`Friday's column is named ${await friday.getAttribute('aria-label')}`);
    await tabTo(page, friday);
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: A.newSession });
    await expectVisible(dialog, 'the new-session dialog from the keyboard');
    await page.waitForTimeout(300);
    if (await dialog.getByText(A.noPatient).isVisible()) fail('the Enter that opened the form also submitted it');
    await shots('agenda-create-by-keyboard');
    const patientField = dialog.getByRole('combobox', { name: 'Patient' });
    await tabTo(page, patientField);
    await page.keyboard.type('Agathe');
    await expectVisible(dialog.getByRole('option', { name: /Agathe/ }), 'the patient offered');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await tabTo(page, dialog.getByRole('button', { name: A.save, exact: true }));
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    const made = (await server.call('list_sessions', { query: {} })).items.find((s) => s.date_start === sessionTime(laterWeek(4, 7)));
    if (!made) fail('no session was created at the start of Friday');
    await expectFocusOn(page, friday, 'the day column that opened the form');

    // A change of the selection says what it did in the agenda's words.
    await chip(page, made.session_id).getByRole('button', { name: A.selectSession }).click();
    await page.getByRole('button', { name: A.modality, exact: true }).click();
    await page.getByRole('menuitem', { name: A.remote, exact: true }).click();
    await expectVisible(page.getByText(A.bulkDone, { exact: true }), "the agenda's word for a bulk change");
    await shots('agenda-bulk-done');
    const changed = await server.call('get_session', { id: made.session_id });
    if (changed.modality !== 'remote') fail(`the bulk change left the session ${changed.modality}`);

    // At 800 px the three figures stay on one row.
    await page.setViewportSize({ width: 800, height: 900 });
    const cards = page.locator('.agenda-stats .stat-card');
    await expectVisible(cards.getByText(A.planned), 'the figures');
    const tops = await cards.evaluateAll((els) => els.map((el) => Math.round(el.getBoundingClientRect().top)));
    if (tops.length !== 3 || new Set(tops).size !== 1) fail(`the three figures are not side by side: ${tops}`);
    await shots('agenda-800');
    await page.setViewportSize({ width: 1280, height: 800 });
  },

  async 'agenda: a conflict shown and ignored, a month of 150 sessions'(page, T, shots, language, server) {
    const A = TEXTS[language];
    await createMasterPassword(page, T);
    const patient = await server.call('create_patient', { input: { first_name: 'Basile', last_name: 'Roussel', mutuelle_sessions: 0 } });
    const tuesday = thisWeek(1, 15);
    const session = await addSession(server, patient, tuesday);
    await syncEvents(server, [event('school', 'École', thisWeek(1, 15, 30), thisWeek(1, 16, 30))]);
    await openAgenda(page, T, A);
    const panel = page.getByRole('region', { name: A.conflicts });
    await expectVisible(panel.getByText('École'), 'the conflict in the panel');
    await expectVisible(page.locator('[data-agenda-event="school"]'), 'the event beside the session');
    await shots('agenda-conflict');
    await panel.getByRole('button', { name: A.ignore }).click();
    await expectVisible(panel.getByText(A.noActive), 'no active conflict left');
    await panel.getByRole('radio', { name: A.ignoredTab }).or(panel.getByRole('button', { name: A.ignoredTab })).first().click();
    await expectVisible(panel.getByText('École'), 'the conflict among the ignored ones');
    const ignored = await server.call('list_calendar_conflicts', { ignored: true });
    if (ignored.length !== 1 || ignored[0].session_id !== session.id) fail(`unexpected ignored conflicts: ${JSON.stringify(ignored)}`);
    await shots('agenda-conflict-ignored');

    // 150 sessions in the month, more than one page of the session list.
    const now = new Date();
    const last = new Date(now.getFullYear(), now.getMonth() + 1, 0).getDate();
    let made = 0;
    for (let day = 1; day <= last && made < 150; day += 1) {
      for (let slot = 0; slot < 6 && made < 150; slot += 1) {
        const when = new Date(now.getFullYear(), now.getMonth(), day, 8 + slot, 0);
        if (sessionTime(when) === sessionTime(tuesday)) continue;
        if (Math.abs(when.getTime() - tuesday.getTime()) < 60 * 60_000) continue;
        await addSession(server, patient, when, 30);
        made += 1;
      }
    }
    const inMonth = (await server.call('list_sessions', {
      query: { date_from: `${dayKey(new Date(now.getFullYear(), now.getMonth(), 1))}T00:00:00.000Z`, date_to: `${dayKey(new Date(now.getFullYear(), now.getMonth(), last))}T23:59:59.999Z`, page_size: 1 },
    })).total;
    await page.getByRole('button', { name: A.month, exact: true }).click();
    await expectVisible(page.locator('.agenda-month'), 'the month grid');
    const shown = page.locator('.agenda-month__cell:not(.agenda-month__cell--outside) [data-session-id]');
    const deadline = Date.now() + 10_000;
    while ((await shown.count()) !== inMonth) {
      if (Date.now() > deadline) fail(`the month shows ${await shown.count()} of its ${inMonth} sessions`);
      await page.waitForTimeout(200);
    }
    if (inMonth < 150) fail(`only ${inMonth} sessions fell in the month`);
    await shots('agenda-month');
  },

  async 'calendar export: switched on, refused switch-off keeps it on, then off'(page, T, shots, language, server) {
    const A = TEXTS[language];
    await createMasterPassword(page, T);
    const patient = await server.call('create_patient', { input: { first_name: 'Céleste', last_name: 'Vidal', mutuelle_sessions: 0 } });
    await addSession(server, patient, thisWeek(7, 10));
    const origin = new URL(page.url()).origin;
    await page.goto(`${origin}/settings?tab=general`);
      await unlockWith(page, T, PASSWORD);
    await expectUnlocked(page, T);
    const toggle = page.getByRole('switch');
    await expectVisible(toggle, 'the export switch');
    await toggle.click();
    await expectVisible(page.getByText(A.exportOn), 'the export switched on');
    await expectVisible(page.getByLabel(A.link), 'the private feed address');
    let feed = await server.account.control('calendar_feed');
    if (!feed.published || feed.refused !== 0 || feed.sessions.length !== 1) fail(`unexpected feed: ${JSON.stringify(feed)}`);
    // Only the slot leaves: no name, no motive.
    const pushed = (await server.account.requests()).filter((r) => r.path === '/calendar-sync/export/sessions' && r.method === 'POST');
    if (pushed.some((r) => /Céleste|Vidal|follow_up|in_person/.test(r.body))) fail('the push carried patient data');
    await shots('settings-export-on');

    // The service refuses the deletion: the export stays on.
    await server.account.script([{ status: 500, body: '{}', path: '/calendar-sync/export/sessions' }]);
    await toggle.click();
    await expectVisible(page.getByText(/http error: status 500/), 'the refused switch-off');
    await expectVisible(page.getByText(A.exportOn), 'the export still on');
    feed = await server.account.control('calendar_feed');
    if (!feed.published) fail('the feed was unpublished although the service refused');
    await shots('settings-export-refused');

    await toggle.click();
    await expectVisible(page.getByText(A.disabledToast), 'the export switched off');
    await expectVisible(page.getByText(A.exportOff, { exact: true }), 'the export off');
    feed = await server.account.control('calendar_feed');
    if (feed.published) fail('the feed still publishes after the switch-off');
    await shots('settings-export-off');
  },
};
