import { MapPinOff } from 'lucide-react';
import { useNavigate } from 'react-router';
import { Card, EmptyState } from '@/components/ui';
import { useT } from '@/i18n/react';

export function NotFoundScreen() {
  const t = useT();
  const navigate = useNavigate();
  return (
    <div className="screen">
      <Card>
        <EmptyState
          icon={MapPinOff}
          size="lg"
          title={t('shell.not_found.title')}
          description={t('shell.not_found.description')}
          action={{ label: t('shell.not_found.home'), onClick: () => navigate('/') }}
        />
      </Card>
    </div>
  );
}
