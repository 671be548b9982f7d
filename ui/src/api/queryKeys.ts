// Query keys. Invalidating a key marks every query whose key begins with the
// same values as stale; screens invalidate prefixes after a change, never
// single entries.
export const queryKeys = {
  sessions: {
    all: ['sessions'] as const,
    list: (
      filters: unknown,
      sortBy: string,
      sortOrder: string,
      page: number,
      fixedBillingStatus?: string | null,
      fixedPatientId?: string | number | null,
    ) => ['sessions', 'list', filters, sortBy, sortOrder, page, fixedBillingStatus ?? null, fixedPatientId ?? null] as const,
    detail: (id: string | number) => ['sessions', 'detail', id] as const,
    agenda: (from: string, to: string) => ['sessions', 'agenda', from, to] as const,
  },
  patients: {
    all: ['patients'] as const,
    list: (search?: string | null) => ['patients', 'list', search ?? ''] as const,
    detail: (id: string | number) => ['patients', 'detail', id] as const,
    timeline: (id: string | number) => ['patients', 'timeline', id] as const,
    withRemainingMutuelle: ['patients', 'with-remaining-mutuelle'] as const,
  },
  dashboard: {
    all: ['dashboard'] as const,
    // The week's sessions and those unpaid to date are counted as of a day.
    stats: (day: string) => ['dashboard', 'stats', day] as const,
    recentPatients: (limit: number) => ['dashboard', 'recent-patients', limit] as const,
  },
  // Outside the "patients" prefix on purpose: invalidating every patient
  // query leaves billing summaries cached.
  patientBilling: {
    all: ['patient'] as const,
    summary: (id: string | number) => ['patient', id, 'billing', 'summary'] as const,
  },
  // Concepts are written elsewhere (no screen changes them): read afresh
  // whenever shown.
  concepts: {
    all: ['concepts'] as const,
    patient: (patientId: string) => ['concepts', patientId] as const,
    mentions: (patientId: string, conceptId: string) => ['concepts', patientId, 'mentions', conceptId] as const,
  },
  patientPortal: {
    all: ['patientPortal'] as const,
    undeposited: (id: string | number) => ['patientPortal', 'undeposited', id] as const,
    space: (id: string | number) => ['patientPortal', 'space', id] as const,
  },
  settings: {
    profile: () => ['settings', 'profile'] as const,
    invoice: () => ['settings', 'invoice'] as const,
    agendaDisplay: ['settings', 'agenda-display'] as const,
    paymentMethods: ['settings', 'paymentMethods'] as const,
  },
  tariffs: {
    all: ['tariffs'] as const,
  },
  activity: {
    all: ['activity'] as const,
    financialSummary: (from: string, to: string, comparisonFrom?: string | null, comparisonTo?: string | null) =>
      ['activity', 'financial-summary', from, to, comparisonFrom ?? null, comparisonTo ?? null] as const,
    revenueBuckets: (
      from: string,
      to: string,
      granularity: string,
      comparisonFrom?: string | null,
      comparisonTo?: string | null,
    ) => ['activity', 'revenue-buckets', from, to, granularity, comparisonFrom ?? null, comparisonTo ?? null] as const,
    revenueByTariff: (from: string, to: string) => ['activity', 'revenue-by-tariff', from, to] as const,
    patientEngagement: (from: string, to: string) => ['activity', 'patient-engagement', from, to] as const,
    therapyDuration: (from: string, to: string) => ['activity', 'therapy-duration', from, to] as const,
    patientFlow: (from: string, to: string) => ['activity', 'patient-flow', from, to] as const,
    latestActivityDate: ['activity', 'latest-activity-date'] as const,
  },
  security: {
    recoveryStatus: ['recovery_status'] as const,
    biometricStatus: ['biometric_status'] as const,
  },
  backup: {
    status: ['backup', 'status'] as const,
    config: ['backup', 'config'] as const,
    localBackups: ['backup', 'local'] as const,
    remoteSnapshots: ['backup', 'remote_snapshots'] as const,
    recoverable: ['backup', 'recoverable'] as const,
  },
  onboarding: {
    status: ['onboarding', 'status'] as const,
  },
  externalCalendarEvents: (from: string, to: string) => ['external-calendar-events', from, to] as const,
  calendarConflicts: {
    all: ['calendar-conflicts'] as const,
    list: (ignored: boolean) => ['calendar-conflicts', ignored] as const,
  },
} as const;
