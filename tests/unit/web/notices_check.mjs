// Every package whose files the web build bundled has its notice in THIRD-PARTY-NOTICES: a
// heading "<name> <version>" and, after it, the text of the licence file the package ships.
// The bundle's files come from the build's own list (bundle-sources.json: the script's modules
// with code in the output, the emitted assets' source files, the bundler's virtual helpers);
// each maps to its package by the path below the last node_modules folder, not by the
// generator's own lookup.
// Usage: node notices_check.mjs <THIRD-PARTY-NOTICES> <bundle-sources.json> <web folder>
// Exit 0: passed, 1: failed.
import fs from 'node:fs';
import path from 'node:path';

const [noticesFile, sourcesFile, webDir] = process.argv.slice(2);
const failures = [];
const notices = fs.readFileSync(noticesFile, 'utf8');
const sources = JSON.parse(fs.readFileSync(sourcesFile, 'utf8'));
const modules = path.join(path.resolve(webDir), 'node_modules');

function packageDir(file) {
  let rest;
  if (file.startsWith('\0')) {
    rest = file.slice(1);
  } else {
    const at = file.lastIndexOf('node_modules/');
    if (at < 0) return null; // the pages' own sources
    rest = file.slice(at + 'node_modules/'.length);
  }
  const parts = rest.split('/');
  const name = parts.slice(0, parts[0].startsWith('@') ? 2 : 1).join('/');
  // A nested copy (another version) lives below its dependent's own node_modules.
  const nested = file.startsWith('\0') ? null : file.slice(0, file.lastIndexOf('node_modules/'));
  const dir = nested ? path.join(path.resolve(webDir, nested), 'node_modules', name)
                     : path.join(modules, name);
  return fs.existsSync(path.join(dir, 'package.json')) ? dir : null;
}

const dirs = new Set();
for (const file of [...sources.modules, ...sources.assets]) {
  const dir = packageDir(file);
  if (dir) dirs.add(dir);
}
if (dirs.size === 0) failures.push('the bundle list names no package at all');

const squash = (text) => text.replace(/\s+/g, ' ').trim();
for (const dir of [...dirs].sort()) {
  const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const heading = `\n${pkg.name} ${pkg.version}\n`;
  const at = notices.indexOf(heading);
  if (at < 0) {
    failures.push(`${pkg.name} ${pkg.version}: no notice`);
    continue;
  }
  const licence = fs.readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
  if (!licence) {
    failures.push(`${pkg.name} ${pkg.version}: the package ships no licence file to copy`);
    continue;
  }
  const text = squash(fs.readFileSync(path.join(dir, licence), 'utf8'));
  // The package's own section: up to the next rule of 78 "=" signs.
  const next = notices.slice(at + heading.length).search(/\n={78}\n/);
  const section = notices.slice(at, next < 0 ? undefined : at + heading.length + next);
  if (!text || !squash(section).includes(text))
    failures.push(`${pkg.name} ${pkg.version}: the notice lacks the text of ${licence}`);
}

for (const f of failures) console.log(`FAILED: ${f}`);
if (failures.length) process.exit(1);
console.log(`ok: ${dirs.size} bundled packages, each with its notice and licence text`);
