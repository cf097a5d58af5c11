#!/usr/bin/env node
// Builds src/console/graphic_table.cpp, the sorted list of code point ranges that
// byterange treats as graphic, from the Unicode data packages pinned in package.json.
// Run with --check to verify that the committed file matches what would be generated.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const OUTPUT_PATH = path.join(__dirname, '..', 'src', 'console', 'graphic_table.cpp');
const REGENERATE_COMMAND = 'cd tools && npm ci && node generate_graphic_table.js';
const MAX_CODE_POINT = 0x10ffff;

// Letters are taken from the older release on purpose: letters added later must
// stay non-graphic so that output matches the established behaviour.
const LETTER_PACKAGE = '@unicode/unicode-5.0.0';
const LETTER_CATEGORIES = [
  'Uppercase_Letter',
  'Lowercase_Letter',
  'Titlecase_Letter',
  'Modifier_Letter',
  'Other_Letter',
];

const OTHER_PACKAGE = '@unicode/unicode-6.0.0';
const OTHER_CATEGORIES = [
  'Nonspacing_Mark',
  'Spacing_Mark',
  'Enclosing_Mark',
  'Decimal_Number',
  'Letter_Number',
  'Other_Number',
  'Connector_Punctuation',
  'Dash_Punctuation',
  'Open_Punctuation',
  'Close_Punctuation',
  'Initial_Punctuation',
  'Final_Punctuation',
  'Other_Punctuation',
  'Math_Symbol',
  'Currency_Symbol',
  'Modifier_Symbol',
  'Other_Symbol',
];

// The space separators are listed by hand rather than read from a package, so the
// set stays fixed even if a data release reclassifies one of them.
const SPACE_SEPARATORS = [
  [0x0020, 0x0020],
  [0x00a0, 0x00a0],
  [0x1680, 0x1680],
  [0x180e, 0x180e],
  [0x2000, 0x200a],
  [0x202f, 0x202f],
  [0x205f, 0x205f],
  [0x3000, 0x3000],
];

// Reads the installed version and refuses to run if it differs from the pin, so a
// stale node_modules cannot silently produce a different table.
function readPinnedVersion(packageName) {
  const manifest = JSON.parse(fs.readFileSync(path.join(__dirname, 'package.json'), 'utf8'));
  const pinned = manifest.dependencies && manifest.dependencies[packageName];
  const installed = require(`${packageName}/package.json`).version;
  if (pinned !== installed) {
    throw new Error(
      `${packageName}: installed ${installed} but package.json pins ${pinned}; run "npm ci" in tools/`,
    );
  }
  return installed;
}

// The data packages ship only ES modules, hence the dynamic import from CommonJS.
async function loadCodePoints(packageName, category) {
  const module = await import(`${packageName}/General_Category/${category}/code-points.mjs`);
  const codePoints = module.default;
  if (!Array.isArray(codePoints) || codePoints.length === 0) {
    throw new Error(`${packageName}: category ${category} is missing or empty`);
  }
  return codePoints;
}

function markCodePoint(flags, codePoint, origin) {
  if (!Number.isInteger(codePoint) || codePoint < 0 || codePoint > MAX_CODE_POINT) {
    throw new Error(`${origin}: invalid code point ${codePoint}`);
  }
  flags[codePoint] = 1;
}

// Turns the per-code-point flags into maximal runs, which are sorted,
// non-overlapping and coalesced by construction.
function collectRanges(flags) {
  const ranges = [];
  let start = -1;
  for (let codePoint = 0; codePoint <= MAX_CODE_POINT + 1; ++codePoint) {
    const set = codePoint <= MAX_CODE_POINT && flags[codePoint] === 1;
    if (set && start < 0) {
      start = codePoint;
    } else if (!set && start >= 0) {
      ranges.push([start, codePoint - 1]);
      start = -1;
    }
  }
  return ranges;
}

function formatCodePoint(codePoint) {
  return `0x${codePoint.toString(16).toUpperCase().padStart(4, '0')}`;
}

function renderSource(ranges, letterVersion, otherVersion) {
  const lines = [
    '// Generated file: do not edit.',
    '// Produced by tools/generate_graphic_table.js from the npm packages',
    `// ${LETTER_PACKAGE}@${letterVersion} (letters) and ${OTHER_PACKAGE}@${otherVersion}`,
    '// (marks, numbers, punctuation, symbols), plus a fixed list of space separators.',
    `// Regenerate with: ${REGENERATE_COMMAND}`,
    '',
    '#include "console/graphic_table.h"',
    '',
    '// One range a line, as generated; clang-format would pack them.',
    '// clang-format off',
    'namespace byterange {',
    'namespace {',
    '',
    'constexpr CodePointRange kGraphicRanges[] = {',
  ];
  for (const [first, last] of ranges) {
    lines.push(`    {${formatCodePoint(first)}, ${formatCodePoint(last)}},`);
  }
  lines.push(
    '};',
    '',
    '}  // namespace',
    '',
    'constinit const std::span<const CodePointRange> graphicRanges{kGraphicRanges};',
    '',
    '}  // namespace byterange',
    '// clang-format on',
    '',
  );
  return lines.join('\n');
}

async function generate() {
  const letterVersion = readPinnedVersion(LETTER_PACKAGE);
  const otherVersion = readPinnedVersion(OTHER_PACKAGE);
  const flags = new Uint8Array(MAX_CODE_POINT + 1);

  for (const category of LETTER_CATEGORIES) {
    for (const codePoint of await loadCodePoints(LETTER_PACKAGE, category)) {
      markCodePoint(flags, codePoint, `${LETTER_PACKAGE} ${category}`);
    }
  }
  for (const category of OTHER_CATEGORIES) {
    for (const codePoint of await loadCodePoints(OTHER_PACKAGE, category)) {
      markCodePoint(flags, codePoint, `${OTHER_PACKAGE} ${category}`);
    }
  }
  for (const [first, last] of SPACE_SEPARATORS) {
    for (let codePoint = first; codePoint <= last; ++codePoint) {
      markCodePoint(flags, codePoint, 'space separators');
    }
  }

  const ranges = collectRanges(flags);
  return { source: renderSource(ranges, letterVersion, otherVersion), rangeCount: ranges.length };
}

async function main() {
  const checkOnly = process.argv.slice(2).includes('--check');
  const { source, rangeCount } = await generate();
  const relativePath = path.relative(process.cwd(), OUTPUT_PATH);

  if (checkOnly) {
    const committed = fs.existsSync(OUTPUT_PATH) ? fs.readFileSync(OUTPUT_PATH, 'utf8') : null;
    if (committed !== source) {
      console.error(`${relativePath} is out of date; regenerate with: ${REGENERATE_COMMAND}`);
      process.exitCode = 1;
      return;
    }
    console.log(`${relativePath} is up to date (${rangeCount} ranges).`);
    return;
  }

  fs.writeFileSync(OUTPUT_PATH, source);
  console.log(`Wrote ${relativePath} (${rangeCount} ranges).`);
}

main().catch((error) => {
  console.error(error instanceof Error ? error.message : error);
  process.exitCode = 1;
});
