// @vitest-environment jsdom
// On jsdom: the preview goes through DOMPurify, which happy-dom does not run faithfully.
import { describe, expect, it } from 'vitest';
import { fillTemplate, insertAt, previewBodyHtml, templateSamples, toEditorHtml } from './emailTemplates';

const samples = templateSamples(new Date(2026, 3, 10));

describe('e-mail templates', () => {
  it('fills every placeholder at every occurrence', () => {
    expect(fillTemplate('{{prenom}} {{first_name}} {{nom}} {{last_name}}', samples)).toBe('Camille Camille Martin Martin');
    expect(fillTemplate('{{month}} {{mois}} {{invoice_month}} {{session_month}}', samples)).toBe('mars mars mars mars');
    expect(fillTemplate('{{current_month}} {{year}} {{année}} {{annee}} {{invoice_count}}', samples)).toBe(
      'avril 2026 2026 2026 3',
    );
    expect(fillTemplate('{{Year}} {{ nom }}', samples)).toBe('{{Year}} {{ nom }}');
  });

  it('shows a plain-text body as one paragraph per line and keeps HTML as it is', () => {
    expect(toEditorHtml('Bonjour <b>{{nom}}</b>')).toBe('Bonjour <b>{{nom}}</b>');
    expect(toEditorHtml('Bonjour {{nom}},\n\nCordialement & merci')).toBe(
      '<p>Bonjour {{nom}},</p><p></p><p>Cordialement &amp; merci</p>',
    );
  });

  it('previews a body with the samples, empty paragraphs kept and nothing executable', () => {
    expect(previewBodyHtml('<p>Bonjour {{prenom}}</p><p></p><p>Bien à vous</p>', samples)).toBe(
      '<p>Bonjour Camille</p><p><br></p><p>Bien à vous</p>',
    );
    const shown = previewBodyHtml('<p onclick="x()">Hi</p><script>alert(1)</script><img src=x onerror=y>', samples);
    expect(shown).toBe('<p>Hi</p>');
  });

  it('puts a placeholder in place of the selection', () => {
    expect(insertAt('Facture — ', 10, 10, '{{nom}}')).toEqual({ value: 'Facture — {{nom}}', caret: 17 });
    expect(insertAt('Facture XX', 8, 10, '{{nom}}')).toEqual({ value: 'Facture {{nom}}', caret: 15 });
    expect(insertAt('abc', 99, 120, '!')).toEqual({ value: 'abc!', caret: 4 });
  });
});
