// What the billing prompt shows and asks before invoices are generated; the
// generation flow keeps it and the prompt's dialog renders it.
export interface BillingPromptState {
  open: boolean;
  openAfterGenerate: boolean;
  // Asked when some target is not paid yet.
  askMarkAsPaid: boolean;
  markAsPaid: boolean;
  // Where the prompt was opened: billing a selection, or the session
  // profile's Open invoice (a session without invoice) or Regenerate invoice.
  kind: 'bill' | 'open' | 'regenerate';
  scope: 'explicit' | 'all_filtered';
  excludedCount: number;
}
