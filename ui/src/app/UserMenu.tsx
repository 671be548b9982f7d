import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { ChevronsUpDown, Info, KeyRound, Lock, RotateCcw, Settings } from 'lucide-react';
import { Avatar, AvatarFallback } from '@/components/ui';
import { useT } from '@/i18n/react';

export interface PractitionerIdentity {
  firstName?: string | null;
  lastName?: string | null;
  email?: string | null;
}

// Initials of the practitioner, else the product's.
export function initialsOf(identity: PractitionerIdentity): string {
  const letter = (text?: string | null) => (text ?? '').trim().charAt(0).toUpperCase();
  const initials = letter(identity.firstName) + letter(identity.lastName);
  return initials === '' ? 'TV' : initials;
}

export interface UserMenuProps {
  collapsed: boolean;
  identity?: PractitionerIdentity;
  onOpenSettings: () => void;
  onChangePassword: () => void;
  onRelaunchOnboarding: () => void;
  onOpenAbout: () => void;
  onLock: () => void;
}

export function UserMenu({
  collapsed,
  identity = {},
  onOpenSettings,
  onChangePassword,
  onRelaunchOnboarding,
  onOpenAbout,
  onLock,
}: UserMenuProps) {
  const t = useT();
  const fullName = [identity.firstName, identity.lastName].filter((p) => p && p.trim() !== '').join(' ');
  return (
    <DropdownMenu.Root modal={false}>
      {/* Named by what it does, then by what it shows (the initials, the
          name and the address), so the visible words are part of its name. */}
      <DropdownMenu.Trigger className="user-menu__trigger">
        <span className="sr-only">{t('user_menu.open')}</span>
        <Avatar className="user-menu__avatar">
          <AvatarFallback>{initialsOf(identity)}</AvatarFallback>
        </Avatar>
        {!collapsed ? (
          <>
            <span className="user-menu__identity">
              <span className="user-menu__name">{fullName || t('user_menu.title')}</span>
              <span className="user-menu__email">{identity.email || t('user_menu.subtitle')}</span>
            </span>
            <ChevronsUpDown width={16} height={16} className="muted" aria-hidden="true" />
          </>
        ) : null}
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="menu" side="top" align="start" sideOffset={8}>
          <DropdownMenu.Item className="menu__item" onSelect={onOpenSettings}>
            <Settings aria-hidden="true" />
            {t('user_menu.settings')}
          </DropdownMenu.Item>
          <DropdownMenu.Item className="menu__item" onSelect={onChangePassword}>
            <KeyRound aria-hidden="true" />
            {t('user_menu.change_password')}
          </DropdownMenu.Item>
          <DropdownMenu.Item className="menu__item" onSelect={onRelaunchOnboarding}>
            <RotateCcw aria-hidden="true" />
            {t('user_menu.relaunch_onboarding')}
          </DropdownMenu.Item>
          <DropdownMenu.Item className="menu__item" onSelect={onOpenAbout}>
            <Info aria-hidden="true" />
            {t('user_menu.about')}
          </DropdownMenu.Item>
          <DropdownMenu.Separator className="menu__separator" />
          <DropdownMenu.Item className="menu__item menu__item--destructive" onSelect={onLock}>
            <Lock aria-hidden="true" />
            {t('user_menu.lock_app')}
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
