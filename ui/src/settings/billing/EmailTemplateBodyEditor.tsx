import { Extension } from '@tiptap/core';
import { EditorContent, useEditor, type Editor } from '@tiptap/react';
import StarterKit from '@tiptap/starter-kit';
import { useEffect, useImperativeHandle, useRef, type Ref } from 'react';
import { INSERT_CHIPS, toEditorHtml } from './emailTemplates';

export interface BodyEditorHandle {
  insert: (token: string) => void;
}

export interface EmailTemplateBodyEditorProps {
  value: string;
  onChange: (html: string) => void;
  onFocus?: () => void;
  label: string;
  id?: string;
  ref?: Ref<BodyEditorHandle>;
}

// Ctrl (Cmd on macOS) + Alt + P, N, M, I or Y inserts a placeholder.
const PlaceholderShortcuts = Extension.create({
  name: 'placeholderShortcuts',
  addKeyboardShortcuts() {
    const shortcuts: Record<string, (props: { editor: Editor }) => boolean> = {};
    for (const chip of INSERT_CHIPS) {
      const letter = chip.code.slice(3).toLowerCase();
      shortcuts[`Mod-Alt-${letter}`] = ({ editor }) => editor.commands.insertContent(chip.token);
    }
    return shortcuts;
  },
});

// The rich-text editor of one e-mail body; its HTML is the stored template.
// Loaded on demand with the editor kit.
export default function EmailTemplateBodyEditor({ value, onChange, onFocus, label, id, ref }: EmailTemplateBodyEditorProps) {
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const onFocusRef = useRef(onFocus);
  onFocusRef.current = onFocus;

  const editor = useEditor({
    extensions: [StarterKit.configure({ link: false, underline: false, heading: false, codeBlock: false }), PlaceholderShortcuts],
    content: toEditorHtml(value),
    editorProps: {
      attributes: {
        class: 'template-editor__content',
        role: 'textbox',
        'aria-multiline': 'true',
        'aria-label': label,
        ...(id ? { id } : {}),
      },
    },
    onUpdate: ({ editor: e }) => onChangeRef.current(e.getHTML()),
    onFocus: () => onFocusRef.current?.(),
  });

  useImperativeHandle(ref, () => ({
    insert: (token: string) => {
      editor?.chain().focus().insertContent(token).run();
    },
  }));

  // A template from outside (the loaded settings, the other tab) replaces
  // the content without counting as an edit.
  useEffect(() => {
    if (!editor || editor.isDestroyed) return;
    const wanted = toEditorHtml(value);
    if (wanted !== editor.getHTML()) editor.commands.setContent(wanted, { emitUpdate: false });
  }, [editor, value]);

  if (!editor) return <div className="template-editor template-editor--loading" />;
  return (
    <div className="template-editor">
      <EditorContent editor={editor} />
    </div>
  );
}
