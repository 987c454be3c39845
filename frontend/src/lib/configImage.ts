// The computer's configuration drawn as a table on a canvas, answered as PNG bytes.
import type { SystemHardwareConfiguration } from "../types";

export function configurationLines(config: SystemHardwareConfiguration): { title: boolean; label: string; value: string }[] {
  return config.sections.flatMap((s) => [
    { title: true, label: s.title, value: "" },
    ...s.items.map((i) => ({ title: false, label: i.label, value: i.value })),
  ]);
}

export function drawConfigurationPng(config: SystemHardwareConfiguration, heading: string): number[] {
  const lines = configurationLines(config);
  const lineHeight = 26;
  const width = 900;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = 60 + lines.length * lineHeight + 20;
  const g = canvas.getContext("2d");
  if (g) {
    g.fillStyle = "#1e1f24";
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = "#f2f2f2";
    g.font = "bold 20px sans-serif";
    g.fillText(heading, 20, 36);
    lines.forEach((l, i) => {
      const y = 60 + (i + 1) * lineHeight - 8;
      if (l.title) {
        g.fillStyle = "#7fb2ff";
        g.font = "bold 15px sans-serif";
        g.fillText(l.label, 20, y);
      } else {
        g.fillStyle = "#b9bcc6";
        g.font = "14px sans-serif";
        g.fillText(l.label, 40, y);
        g.fillStyle = "#f2f2f2";
        g.fillText(l.value, 260, y);
      }
    });
  }
  const url = canvas.toDataURL("image/png");
  const base64 = url.slice(url.indexOf(",") + 1);
  const bin = atob(base64);
  const bytes = new Array<number>(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}
