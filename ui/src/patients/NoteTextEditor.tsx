import { Textarea } from '@/components/ui';
import { useT } from '@/i18n/react';

export interface NoteEditorProps {
  value: string;
  onChange: (text: string) => void;
  label?: string;
}

// The session note as stored, edited as it is: nothing is rewritten on the
// way in or out, so a note saved here reads back unchanged.
export default function NoteTextEditor({ value, onChange, label }: NoteEditorProps) {
  const t = useT();
  return (
    <Textarea
      className="note-editor"
      aria-label={label ?? t('patients.detail.notes.editor_title')}
      value={value}
      onChange={(event) => onChange(event.target.value)}
      spellCheck
    />
  );
}
