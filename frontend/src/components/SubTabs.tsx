// A row of tabs inside a page, and a choice from a table of values and labels.
import type { ComponentChildren } from "preact";

export function SubTabs<K extends string>(props: {
  tabs: readonly K[];
  current: K;
  label: (tab: K) => ComponentChildren;
  onChange: (tab: K) => void;
}) {
  return (
    <nav class="subtabs" role="tablist">
      {props.tabs.map((t) => (
        <button key={t} role="tab" aria-selected={props.current === t} class={props.current === t ? "active" : ""} onClick={() => props.onChange(t)}>
          {props.label(t)}
        </button>
      ))}
    </nav>
  );
}

export function Choice(props: {
  value: string;
  labels: Record<string, string>;
  values?: readonly string[];
  disabled?: boolean;
  onChange: (value: string) => void;
}) {
  return (
    <select value={props.value} disabled={props.disabled} onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}>
      {(props.values ?? Object.keys(props.labels)).map((v) => (
        <option key={v} value={v}>
          {props.labels[v]}
        </option>
      ))}
    </select>
  );
}
