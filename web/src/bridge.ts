// The one way the local pages reach native code: the page API `window.oru` that the shell
// injects into every window. Pages import this module and never touch `window.oru` themselves.
//
// Page API (provided natively):
//   invoke(cmd, args?) -> Promise<answer>     rejects with the command's error text
//   listen(event, handler) -> Promise<unlisten>
//       handler receives { event, payload }; unlisten() stops it
//   emit(event, payload?) -> Promise<void>    to every window and to native listeners
//   emitTo(label, event, payload?) -> Promise<void>
//   label                                     the label of the page's own window
//
// Plugin commands ("plugin:<plugin>|<command>", checked natively against the window's label and
// origin). Arguments are one JSON object; answers are JSON values:
//   app:        name, version, shell_version                 -> string
//   event:      emit {event, payload}, emit_to {target, event, payload},
//               listen {event}, unlisten {event}             -> null
//   path:       basename {path, ext?}, dirname {path}, extname {path}, is_absolute {path},
//               normalize {path}, join {paths}, resolve {paths},
//               resolve_directory {directory, path?}         -> string | boolean
//   resources:  close {rid}                                  -> null
//   window:     available_monitors, current_monitor, primary_monitor (Monitor | null; Monitor is
//               {name, position:{x,y}, size:{width,height}, scaleFactor}), inner_position,
//               outer_position ({x,y}), inner_size, outer_size ({width,height}), scale_factor,
//               title, theme, is_* (boolean), set_title {title}, set_size {width, height}
//               (physical pixels), maximize, minimize, unminimize, internal_toggle_maximize,
//               start_dragging                               -> null for operations
//   clipboard-manager: write_text {text}
//   dialog:     save {title?, defaultPath?, filters?: [{name, extensions}]} -> string | null
//   fs:         only paths chosen in a save dialog of this session:
//               write_text_file {path, contents: string, append?}, write_file {path,
//               contents: number[], append?}, create {path} -> rid, write {rid, contents:
//               number[]} -> bytes written, ftruncate {rid, len?}, truncate {path, len?},
//               remove {path}, rename {from, to}, copy_file {from, to}
//   shell:      open {path: http(s) or mailto URL}

export type Unlisten = () => void;

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface PageApi {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  readonly label: string;
}

declare global {
  interface Window {
    oru?: PageApi;
  }
}

function api(): PageApi {
  const oru = window.oru;
  if (!oru) throw new Error("the page API is not available in this window");
  return oru;
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return api().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<Unlisten> {
  try {
    return api().listen(event, handler as (event: BridgeEvent) => void);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function emit(event: string, payload?: unknown): Promise<void> {
  try {
    return api().emit(event, payload);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  try {
    return api().emitTo(label, event, payload);
  } catch (e) {
    return Promise.reject(e);
  }
}

// The label of this page's own window; empty where no page API exists.
export function currentLabel(): string {
  return window.oru?.label ?? "";
}

export function startDragging(): Promise<unknown> {
  return invoke("plugin:window|start_dragging");
}

export type MicrophoneAccessState = "Authorized" | "Denied" | "Unknown";
