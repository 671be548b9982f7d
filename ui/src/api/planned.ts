// Commands the page already calls that this core does not answer yet: the
// core refuses them with "Command <name> not found" and the screens carry on
// without them. Their arguments are typed here by hand, their results are not
// known yet. When the core gains one of them it appears in contract.gen.ts
// and must leave this list: a name in both does not compile (see client.ts).
export interface PlannedCommands {
  // backups
  create_remote_backup: { args: Record<string, never>; result: unknown };
  list_remote_backups: { args: Record<string, never>; result: unknown };
  restore_remote_backup: { args: { snapshotId: string; password: string }; result: null };
  list_recoverable_backups: { args: Record<string, never>; result: unknown };
  restore_from_cloud_onboarding: { args: { snapshotId: string; password: string }; result: null };
}
