// The interface's only road to the core: the command client, the command
// objects (one per domain) and the query cache.
export * from './client';
export { createQueryClient, queryClient, queryKeys } from './queryClient';
export { patientsApi } from './patients';
export { sessionsApi, type SessionListQuery } from './sessions';
export { securityApi, type RecoveryStatus, type DatabaseState } from './security';
export { refusalKind, type RefusalKind } from './refusals';
export { appApi } from './app';
export { onboardingApi } from './onboarding';
export { backupApi, onboardingRestoreApi } from './backup';
export { biometricApi, type BiometricStatus } from './biometric';
export { calendarApi, calendarExportApi } from './calendar';
export { invoicesApi, pickOutputFolder, type SaveInvoicePdfRequest } from './invoices';
export { settingsApi } from './settings';
export { shellApi, type FileFilter } from './shell';
export {
  tariffsApi,
  type CreateTariffInput,
  type TariffPriceHistoryEntry,
  type TariffRow,
  type UpdateTariffInput,
} from './tariffs';
export { searchApi } from './search';
export { dashboardApi } from './dashboard';
export { portalApi } from './portal';
export { conceptsApi } from './concepts';
export { appointmentImportApi, mergeHistoryApi, transactionImportApi } from './imports';
export { statisticsApi } from './statistics';
export { updaterApi } from './updater';
export { supportApi } from './support';
export { accountApi, type PractitionerProfile } from './account';
