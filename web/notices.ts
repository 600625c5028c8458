/// <reference types="node" />
// The third-party notices of what the build bundles: rollup-plugin-license reads each package's
// name, version, licence and licence text; this wrapper also hands it the files that no script
// module brings in (the fonts that the style sheet names), and writes beside the notices the list
// of bundled source files that the test suite checks the notices against.
import fs from "node:fs";
import path from "node:path";
import license from "rollup-plugin-license";
import type { Plugin } from "vite";

interface Dependency {
  name: string | null;
  version: string | null;
  license: string | null;
  licenseText: string | null;
  noticeText: string | null;
  homepage: string | null;
  repository: { url?: string } | string | null;
}

const rule = "=".repeat(78);

function notices(dependencies: Dependency[]): string {
  const sorted = [...dependencies].sort((a, b) => (a.name ?? "").localeCompare(b.name ?? ""));
  const parts = sorted.map((d) => {
    const repository = typeof d.repository === "string" ? d.repository : d.repository?.url;
    const lines = [rule, `${d.name} ${d.version}`, `License: ${d.license ?? "unknown"}`];
    const where = d.homepage ?? repository;
    if (where) lines.push(where);
    lines.push("", (d.licenseText ?? "").trim());
    if (d.noticeText) lines.push("", d.noticeText.trim());
    return lines.join("\n");
  });
  return [
    "Third-party software in the pages that the program carries",
    "",
    "The program's set-up, offline and pop-up pages are built from these packages, and carry",
    "their code or their fonts. Each is under its own licence, whose text follows its name.",
    "",
    ...parts,
    "",
  ].join("\n");
}

// "@scope/name/file" gives "@scope/name", "name/file" gives "name".
function packageOf(id: string): string {
  const parts = id.split("/");
  return parts.slice(0, parts[0].startsWith("@") ? 2 : 1).join("/");
}

type RenderChunk = (code: string, chunk: unknown, options: unknown) => unknown;

export function thirdPartyNotices(): Plugin {
  let file = "";
  let root = "";
  const writer = license({
    thirdParty: {
      includePrivate: false,
      multipleVersions: true,
      output: {
        get file() {
          return file;
        },
        template: (deps) => notices(deps as unknown as Dependency[]),
      },
    },
  }) as unknown as { renderChunk: RenderChunk; generateBundle: () => void };
  return {
    name: "third-party-notices",
    apply: "build",
    configResolved(config) {
      root = config.root;
      file =
        process.env.ORU_NOTICES_FILE ??
        path.resolve(config.root, `${config.build.outDir}-notices`, "THIRD-PARTY-NOTICES");
    },
    // The plugin's hook, typed for rollup; rolldown hands it the same chunk fields it reads.
    renderChunk(code, chunk, options) {
      return writer.renderChunk(code, chunk, options) as never;
    },
    generateBundle(_options, bundle) {
      const modules: string[] = [];
      const assets: string[] = [];
      for (const item of Object.values(bundle)) {
        if (item.type === "chunk") {
          for (const [id, m] of Object.entries(item.modules)) if (m.renderedLength > 0) modules.push(id);
        } else {
          assets.push(...(item.originalFileNames ?? []));
        }
      }
      // The plugin scans only the script's files: the assets, and the bundler's own helpers
      // (virtual modules named after their package), go to it as one more chunk.
      const helpers = modules
        .filter((id) => id.startsWith("\0"))
        .map((id) => path.join(root, "node_modules", packageOf(id.slice(1)), "package.json"))
        .filter((p) => fs.existsSync(p));
      const carried = Object.fromEntries(
        [...assets.map((a) => path.resolve(root, a)), ...helpers].map((f) => [
          f,
          { renderedLength: 1, isAsset: false },
        ]),
      );
      writer.renderChunk("", { modules: carried }, { sourcemap: false });
      writer.generateBundle();
      fs.writeFileSync(
        path.join(path.dirname(file), "bundle-sources.json"),
        JSON.stringify({ modules: modules.sort(), assets: assets.sort() }, null, 1),
      );
    },
  };
}
