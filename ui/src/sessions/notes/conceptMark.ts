import { Mark, mergeAttributes } from '@tiptap/core';

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    concept: {
      setConceptMark: (conceptId: string) => ReturnType;
      unsetConceptMark: () => ReturnType;
    };
  }
}

// A passage of a note tied to a concept: stored as
// <span class="concept-mark" data-concept-id="…">; the id is left out when
// there is none.
export const ConceptMark = Mark.create({
  name: 'concept',

  addAttributes() {
    return {
      conceptId: {
        default: null,
        parseHTML: (element: HTMLElement) => element.getAttribute('data-concept-id') || null,
        renderHTML: (attributes: { conceptId?: string | null }) =>
          attributes.conceptId ? { 'data-concept-id': attributes.conceptId } : {},
      },
    };
  },

  parseHTML() {
    return [{ tag: 'span[data-concept-id]' }];
  },

  renderHTML({ HTMLAttributes }) {
    return ['span', mergeAttributes(HTMLAttributes, { class: 'concept-mark' }), 0];
  },

  addCommands() {
    return {
      setConceptMark:
        (conceptId: string) =>
        ({ commands }) =>
          commands.setMark(this.name, { conceptId }),
      unsetConceptMark:
        () =>
        ({ commands }) =>
          commands.unsetMark(this.name, { extendEmptyMarkRange: true }),
    };
  },
});
