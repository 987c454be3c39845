// The one progress bar: determinate from a percentage or counts, bytes alone without a total,
// indeterminate otherwise.
import { progressModel, type ProgressInput } from "../lib/progress";

export function ProgressBar(props: ProgressInput & { caption?: string }) {
  const model = progressModel(props);
  const value = model.kind === "determinate" ? model.value : undefined;
  return (
    <div class="progress" data-kind={model.kind}>
      <div
        class="progress-track"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={value === undefined ? undefined : Math.round(value)}
      >
        <div class="progress-fill" style={value === undefined ? undefined : { width: `${value}%` }} />
      </div>
      <div class="progress-label">
        {props.caption ? <span class="progress-caption">{props.caption}</span> : null}
        <span class="progress-value">{model.label}</span>
      </div>
    </div>
  );
}
