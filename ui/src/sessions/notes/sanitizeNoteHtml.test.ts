// @vitest-environment jsdom
// The sanitiser is checked on jsdom: DOMPurify does not run faithfully on
// happy-dom (it keeps and drops the wrong nodes there).
import { describe, expect, it } from 'vitest';
import { sanitizeNoteHtml } from './sanitizeNoteHtml';

describe('note sanitising', () => {
  it.each([
    ['<p>ok<script>alert(1)</script></p>', '<p>ok</p>'],
    ['<p onclick="x()">a</p>', '<p>a</p>'],
    ['<span data-concept-id="c1" class="concept-mark">a</span>', '<span class="concept-mark">a</span>'],
    ['<a href="javascript:alert(1)">a</a>', '<a>a</a>'],
    ['<mark>a</mark><img src="x" onerror="y()"><iframe src="z"></iframe>', '<mark>a</mark>'],
    ['<h2 style="color:red">t</h2>', '<h2 style="color:red">t</h2>'],
    ['   ', ''],
    [null, ''],
  ])('%j gives %j', (input, output) => {
    expect(sanitizeNoteHtml(input)).toBe(output);
  });
});
