// Error telemetry of the interface. Reports go nowhere until the telemetry
// client is configured by the build; screens call these already so that no
// call site changes when it is.

export type TelemetryLevel = 'info' | 'warning' | 'error';

export interface TelemetryContext {
  level?: TelemetryLevel;
  tags?: Record<string, string>;
  extra?: Record<string, unknown>;
}

type Sink = {
  captureMessage: (message: string, context: TelemetryContext) => void;
  captureException: (error: unknown, context: TelemetryContext) => void;
};

let sink: Sink | null = null;

export function setTelemetrySink(next: Sink | null): void {
  sink = next;
}

export function captureMessage(message: string, context: TelemetryContext = {}): void {
  sink?.captureMessage(message, context);
}

export function captureException(error: unknown, context: TelemetryContext = {}): void {
  sink?.captureException(error, context);
}
