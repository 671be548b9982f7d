import { EditorContent, useEditor, useEditorState, type Editor } from '@tiptap/react';
import StarterKit from '@tiptap/starter-kit';
import { useEffect, useRef, type ReactNode } from 'react';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { ConceptMark } from './conceptMark';
import './notes.css';

export interface SessionNotesEditorProps {
  value: string;
  onChange: (html: string) => void;
  onConceptClick?: (conceptId: string) => void;
  // Names the editable area for assistive technology.
  label?: string;
}

function ToolButton({
  label,
  pressed,
  onPress,
  className,
  children,
}: {
  label: string;
  pressed?: boolean;
  onPress: () => void;
  className?: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className={cn('notes-toolbar__button', className)}
      title={label}
      aria-label={label}
      aria-pressed={pressed}
      // Keeps the selection in the editor while the button is pressed.
      onMouseDown={(event) => event.preventDefault()}
      onClick={onPress}
    >
      {/* The glyph is what the eye reads; the name says the action in words.
          A glyph given as text is drawn by the style sheet, so that it is not
          mistaken for a visible name that the spoken name must hold. */}
      {typeof children === 'string' ? (
        <span className="notes-toolbar__glyph" data-glyph={children} aria-hidden="true" />
      ) : (
        <span aria-hidden="true">{children}</span>
      )}
    </button>
  );
}

function Toolbar({ editor }: { editor: Editor }) {
  const t = useT();
  const state = useEditorState({
    editor,
    selector: ({ editor: e }) => ({
      bold: e.isActive('bold'),
      italic: e.isActive('italic'),
      h2: e.isActive('heading', { level: 2 }),
      h3: e.isActive('heading', { level: 3 }),
      bullet: e.isActive('bulletList'),
      ordered: e.isActive('orderedList'),
      quote: e.isActive('blockquote'),
      concept: e.isActive('concept'),
    }),
  });
  const chain = () => editor.chain().focus();
  const soon = t('sessions.notes.editor.soon');
  return (
    <div className="notes-toolbar" role="toolbar" aria-label={t('patients.detail.notes.toolbar_label')}>
      <ToolButton label={t('sessions.notes.editor.bold')} pressed={state.bold} onPress={() => chain().toggleBold().run()}>
        <strong>B</strong>
      </ToolButton>
      <ToolButton label={t('sessions.notes.editor.italic')} pressed={state.italic} onPress={() => chain().toggleItalic().run()}>
        <em>I</em>
      </ToolButton>
      <span className="notes-toolbar__separator" aria-hidden="true" />
      <ToolButton label={t('sessions.notes.editor.h2')} pressed={state.h2} onPress={() => chain().toggleHeading({ level: 2 }).run()}>
        H2
      </ToolButton>
      <ToolButton label={t('sessions.notes.editor.h3')} pressed={state.h3} onPress={() => chain().toggleHeading({ level: 3 }).run()}>
        H3
      </ToolButton>
      <span className="notes-toolbar__separator" aria-hidden="true" />
      <ToolButton label={t('sessions.notes.editor.bullet_list')} pressed={state.bullet} onPress={() => chain().toggleBulletList().run()}>
        • List
      </ToolButton>
      <ToolButton label={t('sessions.notes.editor.ordered_list')} pressed={state.ordered} onPress={() => chain().toggleOrderedList().run()}>
        1.
      </ToolButton>
      <ToolButton label={t('sessions.notes.editor.quote')} pressed={state.quote} onPress={() => chain().toggleBlockquote().run()}>
        ❝
      </ToolButton>
      <span className="notes-toolbar__separator" aria-hidden="true" />
      <ToolButton label={t('sessions.notes.editor.undo')} onPress={() => chain().undo().run()}>
        ↶
      </ToolButton>
      <ToolButton label={t('sessions.notes.editor.redo')} onPress={() => chain().redo().run()}>
        ↷
      </ToolButton>
      {state.concept ? (
        <ToolButton
          label={t('sessions.notes.editor.remove_concept')}
          className="notes-toolbar__concept"
          onPress={() => chain().extendMarkRange('concept').unsetConceptMark().run()}
        >
          ✕ Concept
        </ToolButton>
      ) : null}
      <span className="notes-toolbar__ai">
        <span className="notes-toolbar__ai-label">{t('sessions.notes.editor.ai')}</span>
        <span className="notes-toolbar__soon" title={soon} aria-disabled="true">
          {t('sessions.notes.editor.synthesis')}
        </span>
        <span className="notes-toolbar__soon" title={soon} aria-disabled="true">
          {t('sessions.notes.editor.detection')}
        </span>
      </span>
    </div>
  );
}

// The rich-text editor of a session note. Its HTML is the stored note.
// Fetched on demand, so the editor kit loads only when a note is shown.
export default function SessionNotesEditor({ value, onChange, onConceptClick, label }: SessionNotesEditorProps) {
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const onConceptRef = useRef(onConceptClick);
  onConceptRef.current = onConceptClick;

  const editor = useEditor({
    extensions: [StarterKit.configure({ link: false, underline: false }), ConceptMark],
    content: value || '',
    editorProps: {
      attributes: {
        class: 'notes-editor__content',
        role: 'textbox',
        'aria-multiline': 'true',
        ...(label ? { 'aria-label': label } : {}),
      },
      handleDOMEvents: {
        click: (_view, event) => {
          const target = event.target instanceof Element ? event.target.closest('[data-concept-id]') : null;
          const id = target?.getAttribute('data-concept-id');
          if (!id || !onConceptRef.current) return false;
          event.preventDefault();
          onConceptRef.current(id);
          return true;
        },
      },
    },
    onUpdate: ({ editor: e }) => onChangeRef.current(e.getHTML()),
  });

  // A value from outside (another session, a reset draft) replaces the
  // content without counting as a change.
  useEffect(() => {
    if (!editor || editor.isDestroyed) return;
    if ((value || '') !== editor.getHTML()) editor.commands.setContent(value || '', { emitUpdate: false });
  }, [editor, value]);

  if (!editor) return <div className="notes-editor__placeholder" />;
  return (
    <div className="notes-editor">
      <Toolbar editor={editor} />
      <EditorContent editor={editor} />
    </div>
  );
}
