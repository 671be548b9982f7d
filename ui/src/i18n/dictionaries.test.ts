import { parse, TYPE, type MessageFormatElement } from '@formatjs/icu-messageformat-parser';
import { describe, expect, it } from 'vitest';
import enTexts from './locales/en.json';
import frTexts from './locales/fr.json';

// Placeholder names a pattern uses, at any depth (inside plural branches too).
function placeholders(pattern: string): string[] {
  const names = new Set<string>();
  const walk = (elements: MessageFormatElement[]) => {
    for (const el of elements) {
      if (el.type === TYPE.argument || el.type === TYPE.number || el.type === TYPE.date || el.type === TYPE.time) {
        names.add(el.value);
      } else if (el.type === TYPE.plural || el.type === TYPE.select) {
        names.add(el.value);
        for (const option of Object.values(el.options)) walk(option.value);
      } else if (el.type === TYPE.tag) {
        walk(el.children);
      }
    }
  };
  walk(parse(pattern));
  return [...names].sort();
}

describe('dictionaries', () => {
  const fr: Record<string, string> = frTexts;
  const en: Record<string, string> = enTexts;

  it('hold exactly the same keys in French and English', () => {
    const frKeys = Object.keys(fr).sort();
    const enKeys = Object.keys(en).sort();
    expect(frKeys.filter((k) => !Object.hasOwn(en, k))).toEqual([]);
    expect(enKeys.filter((k) => !Object.hasOwn(fr, k))).toEqual([]);
  });

  it('use lower-case dotted keys and no empty text', () => {
    for (const [key, text] of [...Object.entries(fr), ...Object.entries(en)]) {
      expect(key).toMatch(/^[a-z0-9_]+(\.[a-z0-9_]+)+$/);
      expect(text.trim(), key).not.toBe('');
    }
  });

  it('parse as ICU messages with the same placeholders in both languages', () => {
    for (const key of Object.keys(fr)) {
      expect(placeholders(fr[key]!), key).toEqual(placeholders(en[key]!));
    }
  });

  // French typography: a narrow no-break space (U+202F) before ":", ";",
  // "?", "!" and "»" and after "«", so that the sign never wraps alone onto
  // the next line. English texts have none.
  it('give French texts a narrow no-break space around their high punctuation', () => {
    const ordinary = Object.entries(fr).filter(([, text]) => /[ \u00a0][:;?!»]|«[ \u00a0]/.test(text));
    expect(ordinary.map(([key]) => key)).toEqual([]);
    expect(Object.entries(en).filter(([, text]) => /\u202f/.test(text)).map(([key]) => key)).toEqual([]);
  });
});
