#!/usr/bin/env bash
# Times byterange against its peers on data it makes itself, in one run with the commands
# alternating: start-up, copies out of a large file in the page cache and a small patch into
# it. Prints a Markdown table (medians, spread, ratios, peak memory) ready for the README.
# shellcheck disable=SC2016  # backquotes in the labels are Markdown
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: bench/run.sh [options]

  --quick            a 64 MiB file and few runs: a smoke run of a minute or less
  --startup-only     time start-up alone (no data file): the first rows of the table
  --pieces-only      start-up and the copy of 8,000 reordered pieces alone (a 64 MiB file): for
                     a quick look at one file system
  --state-dir DIR    parent of the runs' own state folder (default: beside the user's, on
                     its file system); on the scratch file system, a journaled patch's
                     flushes cost what the file system's do
  --compare-with PATH  also time this other byterange (an earlier build, say) on the lists of
                     many pieces, as a peer
  --size MIB         size of the generated source file in MiB (default 1024)
  --runs N           timed runs of each file command (default 7; start-up gets many more)
  --byterange PATH   time this byterange instead of building one
  --build-dir DIR    where byterange is built in Release (default build-bench in the repository)
  --scratch-dir DIR  parent of the scratch folder (default $TMPDIR or /tmp); point it at
                     another file system (XFS with reflinks, say) to measure that one
  --micro            also build and run the Google Benchmark micro-benchmarks
  -h, --help         this text

Needs hyperfine, GNU time (/usr/bin/time), jq, cmake and a C++ compiler that can link
statically. On Debian: apt-get install hyperfine time jq
The table goes to standard output; progress goes to standard error.
EOF
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mib=1024
runs=7
startup_rounds=10
startup_runs=30
rss_runs=3
micro_min_time=0.5
byterange=""
build_dir="$repo/build-bench"
scratch_parent="${TMPDIR:-/tmp}"
micro=0
startup_only=0
pieces_only=0
other=""
state_parent="${XDG_STATE_HOME:-$HOME/.local/state}"

while (($#)); do
    case $1 in
    --quick)
        size_mib=64 runs=2 startup_rounds=3 startup_runs=20 rss_runs=1 micro_min_time=0.05
        ;;
    --size) size_mib=${2:?--size needs a number of MiB}; shift ;;
    --runs) runs=${2:?--runs needs a number}; shift ;;
    --byterange) byterange=${2:?--byterange needs a path}; shift ;;
    --build-dir) build_dir=${2:?--build-dir needs a folder}; shift ;;
    --scratch-dir) scratch_parent=${2:?--scratch-dir needs a folder}; shift ;;
    --micro) micro=1 ;;
    --startup-only) startup_only=1 ;;
    --pieces-only) pieces_only=1 size_mib=64 ;;
    --compare-with) other=${2:?--compare-with needs a path}; shift ;;
    --state-dir) state_parent=${2:?--state-dir needs a folder}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done

# 1000 ranges of 4 KiB need room, and positions are 32-bit.
if ! [[ $size_mib =~ ^[0-9]+$ ]] || ((size_mib < 8 || size_mib > 4095)); then
    echo "run.sh: --size must be a number of MiB from 8 to 4095" >&2
    exit 2
fi
if ! [[ $runs =~ ^[0-9]+$ ]] || ((runs < 1)); then
    echo "run.sh: --runs must be at least 1" >&2
    exit 2
fi

say() { printf '%s\n' "$*" >&2; }

# Checked, never installed: the machine is the user's.
missing=()
command -v hyperfine >/dev/null || missing+=("hyperfine (Debian package hyperfine)")
[[ -x /usr/bin/time ]] || missing+=("/usr/bin/time (Debian package time)")
command -v jq >/dev/null || missing+=("jq (Debian package jq)")
command -v dd >/dev/null || missing+=("dd (coreutils)")
if [[ -z $byterange || $micro == 1 ]]; then
    command -v cmake >/dev/null || missing+=("cmake")
fi
cxx=${CXX:-c++}
command -v "$cxx" >/dev/null || missing+=("a C++ compiler ($cxx; set CXX to choose another)")
if ((${#missing[@]})); then
    say "run.sh: missing:"
    printf '  %s\n' "${missing[@]}" >&2
    say "On Debian: apt-get update && apt-get install -y hyperfine time jq"
    exit 2
fi

scratch=$(mktemp -d "$scratch_parent/byterange-bench.XXXXXX")
# A state folder of the run's own, on the file system of the user's one: a run lists that
# folder, which keeps the void journals of the files journaled most recently and the pending
# ones, so the figures do not depend on what earlier runs left there.
mkdir -p "$state_parent"
state_home=$(mktemp -d "$state_parent/byterange-bench.XXXXXX")
export XDG_STATE_HOME="$state_home"
cleanup() { rm -rf "$scratch" "$state_home"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

size=$((size_mib * 1024 * 1024))
# The source, the two copies, the patch target with its replacement and the copy made by cp
# can all exist at once.
need_kib=$((startup_only ? 0 : size * 6 / 1024))
free_kib=$(df -Pk "$scratch" | awk 'NR == 2 { print $4 }')
if ((free_kib < need_kib)); then
    say "run.sh: $scratch has $((free_kib / 1024)) MiB free; a $size_mib MiB run needs $((need_kib / 1024)) MiB"
    exit 2
fi

# --- What is timed -----------------------------------------------------------------------

# build TARGET [CMAKE OPTION]...: a Release build in the build folder; its log is shown only
# when it fails.
build() {
    local target=$1
    shift
    if ! {
        cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBYTERANGE_TESTS=OFF "$@" &&
            cmake --build "$build_dir" --target "$target" -j2
    } >"$scratch/build.log" 2>&1; then
        cat "$scratch/build.log" >&2
        exit 1
    fi
}

if [[ -z $byterange ]]; then
    say "==> building byterange (Release) in $build_dir"
    build byterange
    byterange=$build_dir/byterange
fi
byterange=$(cd "$(dirname "$byterange")" && pwd)/$(basename "$byterange")
[[ -x $byterange ]] || { say "run.sh: $byterange is not an executable"; exit 2; }
if [[ -n $other ]]; then
    other=$(cd "$(dirname "$other")" && pwd)/$(basename "$other")
    [[ -x $other ]] || { say "run.sh: $other is not an executable"; exit 2; }
fi

say "==> building the static start-up baseline"
baseline=$scratch/startup_baseline
"$cxx" -std=c++20 -O2 -static -o "$baseline" "$repo/bench/startup_baseline.cpp" || {
    say "run.sh: the baseline did not link statically (Debian: the static C library comes with libc6-dev)"
    exit 1
}
# The same program linked as byterange is (glibc shared, the C++ runtime static): what loading
# glibc costs on this machine, whatever the program does.
baseline_shared=$scratch/startup_baseline_shared
"$cxx" -std=c++20 -O2 -static-libstdc++ -static-libgcc -o "$baseline_shared" \
    "$repo/bench/startup_baseline.cpp"
# The plainest peer: a C program that prints one line, linked dynamically as usual.
baseline_c=$scratch/startup_trivial
"${CC:-cc}" -O2 -o "$baseline_c" "$repo/bench/startup_trivial.c"

# --- Data ----------------------------------------------------------------------------------

data=$scratch/data.bin
patch_source=$scratch/patch16.bin
patch_target=$scratch/patch-target.bin
if ((!startup_only)); then
    say "==> generating a $size_mib MiB source file in $scratch"
    head -c "$size" /dev/urandom >"$data"
    head -c 16 /dev/urandom >"$patch_source"
    cp "$data" "$patch_target"
    # Nothing left dirty for a timed fsync to flush, and the source read once so that every
    # timed read comes from the page cache.
    sync
    cat "$data" "$patch_target" >/dev/null
fi

hex() { printf '$%X' "$1"; }
mid_start=$((size * 3 / 8))
mid_length=$((size / 4))
whole_range="0-$(hex $((size - 1)))"
mid_range="$(hex $mid_start)-$(hex $((mid_start + mid_length - 1)))"
# 1000 pieces of 4 KiB spread evenly over the file, each at a 4 KiB boundary.
stride=$((size / 1000 / 4096 * 4096))
pieces=()
for ((i = 0; i < 1000; ++i)); do
    pieces+=("$((i * stride))-$((i * stride + 4095))")
done
many_ranges=$(IFS=,; echo "${pieces[*]}")
many_length=$((1000 * 4096))
# 500000000 in a 1 GiB file; the same relative place in another size.
patch_offset=$((500000000 * size / 1073741824))

# 256 MiB (or a quarter of a smaller file) from a start that is off every block boundary.
unaligned_start=$((size / 8 + 1))
unaligned_length=$((size / 4 < 268435456 ? size / 4 : 268435456))
unaligned_range="$(hex $unaligned_start)-$(hex $((unaligned_start + unaligned_length - 1)))"
# Patch targets of several sizes, each given the same 16 bytes in its middle.
if ((!startup_only)); then
    head -c 1000 "$data" >"$scratch/target-1kb.bin"
    head -c 1048576 "$data" >"$scratch/target-1.bin"
    head -c $((64 * 1048576)) "$data" >"$scratch/target-64.bin"
    sync
fi

q() { printf '%q' "$1"; }
br=$(q "$byterange")
dd_in="dd if=$(q "$data") status=none bs=4M"
out=$scratch/out

# --- Timing ----------------------------------------------------------------------------------

declare -A label expected
results=$scratch/results
mkdir "$results"

# time_group NAME ROUNDS RUNS_PER_ROUND HYPERFINE_OPTIONS KEY PREPARE COMMAND [KEY PREPARE COMMAND]...
# Each round runs every command RUNS_PER_ROUND times, in an order rotated from round to round,
# so that a slow spell of the machine hits all of them alike. Round 0 warms up and is dropped.
time_group() {
    local name=$1 rounds=$2 per_round=$3 options=$4
    shift 4
    local -a keys=() prepares=() commands=()
    while (($#)); do
        keys+=("$1") prepares+=("$2") commands+=("$3")
        shift 3
    done
    local n=${#keys[@]} round i k json any_prepare=0
    [[ -n $(printf %s "${prepares[@]}") ]] && any_prepare=1
    local -a options_array
    read -ra options_array <<<"$options"
    for ((round = 0; round <= rounds; ++round)); do
        if ((round == 0)); then say "==> $name: warm-up"; else say "==> $name: round $round/$rounds"; fi
        local -a args=()
        for ((i = 0; i < n; ++i)); do
            k=$(((round + i) % n))
            # hyperfine pairs preparations with commands only when every command has one.
            ((any_prepare)) && args+=(--prepare "${prepares[k]:-true}")
            args+=(--command-name "${keys[k]}" "${commands[k]}")
        done
        json=$scratch/round.json
        hyperfine --style basic --ignore-failure --runs "$per_round" "${options_array[@]}" \
            --export-json "$json" "${args[@]}" >"$scratch/hyperfine.log" 2>&1 || {
            cat "$scratch/hyperfine.log" >&2
            exit 1
        }
        # A benchmark of a command that failed measures nothing.
        for key in "${keys[@]}"; do
            local codes
            codes=$(jq -r --arg k "$key" '.results[] | select(.command == $k) | .exit_codes[]' "$json" | sort -u)
            if [[ $codes != "${expected[$key]}" ]]; then
                say "run.sh: '${label[$key]}' exited with ${codes//$'\n'/ }, expected ${expected[$key]}"
                exit 1
            fi
        done
        ((round == 0)) && continue
        for key in "${keys[@]}"; do
            jq -r --arg k "$key" '.results[] | select(.command == $k) | .times[]' "$json" >>"$results/$key.times"
        done
    done
}

# measure_rss KEY PREPARE COMMAND: peak resident memory of byterange, the largest of a few runs.
measure_rss() {
    local key=$1 prepare=$2 command=$3 i report
    for ((i = 0; i < rss_runs; ++i)); do
        [[ -n $prepare ]] && eval "$prepare"
        eval "/usr/bin/time -f '%M %x' -o $(q "$scratch/rss.txt") $command" || true
        report=$(tail -n 1 "$scratch/rss.txt")
        if [[ ${report#* } != "${expected[$key]}" ]]; then
            say "run.sh: '${label[$key]}' exited with ${report#* } under /usr/bin/time"
            exit 1
        fi
        echo "${report%% *}" >>"$results/$key.rss"
    done
}

# Start-up: no shell in between, many short runs.
label[help]='`byterange help >/dev/null`' expected[help]=0
label[unknown]='`byterange` with an unknown command' expected[unknown]=255
label[baseline]='static program writing 25 lines' expected[baseline]=0
label[baseline_shared]='the same, linked as byterange is (glibc shared)' expected[baseline_shared]=0
label[ddversion]='`dd --version`' expected[ddversion]=0
label[baseline_c]='C program printing one line (glibc shared)' expected[baseline_c]=0
time_group "start-up" "$startup_rounds" "$startup_runs" "-N --warmup 5" \
    help "" "$br help" \
    unknown "" "$br frobnicate" \
    baseline "" "$(q "$baseline")" \
    baseline_shared "" "$(q "$baseline_shared")" \
    baseline_c "" "$(q "$baseline_c")" \
    ddversion "" "dd --version"
measure_rss help "" "$br help >/dev/null"
measure_rss unknown "" "$br frobnicate >/dev/null"

# 8,000 pieces of 4 KiB, each at a block boundary within the first 4 MiB, in a random order
# (the same one every run) and so each taken about 8 times: a table of records cut out of a
# file. The peer is one dd of as many bytes.
if ((!startup_only)); then
    RANDOM=34
    reorder=()
    for ((i = 0; i < 8000; ++i)); do
        block=$((RANDOM % 1024))
        reorder+=("$((block * 4096))-$((block * 4096 + 4095))")
    done
    reorder_ranges=$(IFS=,; echo "${reorder[*]}")
    reorder_length=$((8000 * 4096))
    label[br_reorder]='`copy` of 8000 reordered 4 KiB pieces of the first 4 MiB' expected[br_reorder]=0
    label[dd_reorder]='one dd `conv=fsync` of the same 32768000 bytes' expected[dd_reorder]=0
    label[old_reorder]='the same `copy` by the byterange given with `--compare-with`' expected[old_reorder]=0
    reorder_peers=(dd_reorder "rm -f $(q "$out-dd-reorder")" "$dd_in iflag=count_bytes count=$reorder_length conv=fsync of=$(q "$out-dd-reorder")")
    if [[ -n $other ]]; then
        reorder_peers+=(old_reorder "rm -f $(q "$out-old-reorder")" "$(q "$other") copy $(q "$data") $reorder_ranges $(q "$out-old-reorder")")
    fi
    time_group "copy of 8000 reordered pieces" "$runs" 3 "" \
        br_reorder "rm -f $(q "$out-br-reorder")" "$br copy $(q "$data") $reorder_ranges $(q "$out-br-reorder")" \
        "${reorder_peers[@]}"
    measure_rss br_reorder "rm -f $(q "$out-br-reorder")" "$br copy $(q "$data") $reorder_ranges $(q "$out-br-reorder") >/dev/null"
    [[ $(stat -c %s "$out-br-reorder") == "$reorder_length" ]] || { say "run.sh: the 8000 pieces came out at the wrong length"; exit 1; }
    for i in 0 1 4321 7999; do
        st=${reorder[i]%-*}
        cmp -s -n 4096 -i "$st:$((i * 4096))" "$data" "$out-br-reorder" ||
            { say "run.sh: piece $i of the 8000 came out wrong"; exit 1; }
    done
    rm -f "$out-br-reorder" "$out-dd-reorder" "$out-old-reorder"
fi

# The file commands, all skipped with --startup-only and --pieces-only.
if ((!startup_only && !pieces_only)); then
# Copies: each destination is removed before its run, so both sides create a new file.
label[br_mid]="\`copy\` of the middle $((mid_length >> 20)) MiB of $size_mib MiB" expected[br_mid]=0
label[dd_mid]='dd `conv=fsync`, same bytes' expected[dd_mid]=0
time_group "copy of the middle quarter" "$runs" 1 "" \
    br_mid "rm -f $(q "$out-br-mid")" "$br copy $(q "$data") $(q "$mid_range") $(q "$out-br-mid")" \
    dd_mid "rm -f $(q "$out-dd-mid")" "$dd_in iflag=skip_bytes,count_bytes skip=$mid_start count=$mid_length conv=fsync of=$(q "$out-dd-mid")"
measure_rss br_mid "rm -f $(q "$out-br-mid")" "$br copy $(q "$data") $(q "$mid_range") $(q "$out-br-mid") >/dev/null"
cmp "$out-br-mid" "$out-dd-mid" || { say "run.sh: the two copies of the middle differ"; exit 1; }
rm -f "$out-br-mid" "$out-dd-mid"

label[br_whole]="\`copy\` of the whole $size_mib MiB (\`$whole_range\`)" expected[br_whole]=0
label[dd_whole]='dd `conv=fsync`' expected[dd_whole]=0
time_group "copy of the whole file" "$runs" 1 "" \
    br_whole "rm -f $(q "$out-br-whole")" "$br copy $(q "$data") $(q "$whole_range") $(q "$out-br-whole")" \
    dd_whole "rm -f $(q "$out-dd-whole")" "$dd_in conv=fsync of=$(q "$out-dd-whole")"
measure_rss br_whole "rm -f $(q "$out-br-whole")" "$br copy $(q "$data") $(q "$whole_range") $(q "$out-br-whole") >/dev/null"
cmp "$out-br-whole" "$data" || { say "run.sh: the copy of the whole file differs"; exit 1; }
rm -f "$out-br-whole" "$out-dd-whole"

label[br_many]='`copy` of 1000 ranges of 4 KiB in one call' expected[br_many]=0
label[dd_many]='one dd `conv=fsync` of the same 4096000 bytes' expected[dd_many]=0
label[old_many]='the same `copy` by the byterange given with `--compare-with`' expected[old_many]=0
many_peers=(dd_many "rm -f $(q "$out-dd-many")" "$dd_in iflag=count_bytes count=$many_length conv=fsync of=$(q "$out-dd-many")")
if [[ -n $other ]]; then
    many_peers+=(old_many "rm -f $(q "$out-old-many")" "$(q "$other") copy $(q "$data") $many_ranges $(q "$out-old-many")")
fi
time_group "copy of 1000 ranges" "$runs" 1 "" \
    br_many "rm -f $(q "$out-br-many")" "$br copy $(q "$data") $many_ranges $(q "$out-br-many")" \
    "${many_peers[@]}"
measure_rss br_many "rm -f $(q "$out-br-many")" "$br copy $(q "$data") $many_ranges $(q "$out-br-many") >/dev/null"
[[ $(stat -c %s "$out-br-many") == "$many_length" ]] || { say "run.sh: the 1000 ranges came out at the wrong length"; exit 1; }
for i in 0 499 999; do
    cmp -s -n 4096 -i "$((i * stride)):$((i * 4096))" "$data" "$out-br-many" ||
        { say "run.sh: range $i of the 1000 came out wrong"; exit 1; }
done
rm -f "$out-br-many" "$out-dd-many" "$out-old-many"

# Patch: the same 16 bytes each time, so every run finds the same target.
label[br_patch]="\`patch\` of 16 bytes into $size_mib MiB at $patch_offset" expected[br_patch]=0
label[dd_patch]='dd `conv=notrunc,fsync` (in place, not atomic)' expected[dd_patch]=0
label[cp_patch]='`cp` of the file, then `sync -f`' expected[cp_patch]=0
# The same work as an atomic replacement in shell: the old file exists and is freed in the run.
label[mv_patch]='`cp` of the file, `sync -f`, then `mv` over an old copy' expected[mv_patch]=0
time_group "patch" "$runs" 1 "" \
    br_patch "" "$br patch $(q "$patch_source") 0-15 $(q "$patch_target") $patch_offset" \
    dd_patch "" "dd if=$(q "$patch_source") of=$(q "$patch_target") status=none bs=16 count=1 oflag=seek_bytes seek=$patch_offset conv=notrunc,fsync" \
    cp_patch "rm -f $(q "$out-cp")" "cp $(q "$data") $(q "$out-cp") && sync -f $(q "$out-cp")" \
    mv_patch "cp $(q "$data") $(q "$out-old") && sync -f $(q "$out-old")" \
    "cp $(q "$data") $(q "$out-new") && sync -f $(q "$out-new") && mv $(q "$out-new") $(q "$out-old")"
measure_rss br_patch "" "$br patch $(q "$patch_source") 0-15 $(q "$patch_target") $patch_offset >/dev/null"
if ! cmp -s -n 16 -i "0:$patch_offset" "$patch_source" "$patch_target" ||
    [[ $(stat -c %s "$patch_target") != "$size" ]]; then
    say "run.sh: the patch came out wrong"
    exit 1
fi
rm -f "$out-cp" "$out-old" "$out-new"

label[br_unaligned]="\`copy\` of $((unaligned_length >> 20)) MiB from an unaligned start" expected[br_unaligned]=0
label[dd_unaligned]='dd `conv=fsync`, same bytes' expected[dd_unaligned]=0
time_group "copy from an unaligned start" "$runs" 1 "" \
    br_unaligned "rm -f $(q "$out-br-un")" "$br copy $(q "$data") $(q "$unaligned_range") $(q "$out-br-un")" \
    dd_unaligned "rm -f $(q "$out-dd-un")" "$dd_in iflag=skip_bytes,count_bytes skip=$unaligned_start count=$unaligned_length conv=fsync of=$(q "$out-dd-un")"
cmp "$out-br-un" "$out-dd-un" || { say "run.sh: the two unaligned copies differ"; exit 1; }
rm -f "$out-br-un" "$out-dd-un"

# Small patches of files of several sizes, each against dd writing the same 16 bytes in place:
# a 1 KB file is replaced whole, larger ones are journaled.
for mib in 1kb 1 64; do
    target=$scratch/target-$mib.bin
    if [[ $mib == 1kb ]]; then
        offset=503
        label[br_patch_$mib]="\`patch\` of 16 bytes into 1 KB (1000 bytes)" expected[br_patch_$mib]=0
    else
        offset=$((mib * 1048576 / 2 + 3))
        label[br_patch_$mib]="\`patch\` of 16 bytes into $mib MiB" expected[br_patch_$mib]=0
    fi
    label[dd_patch_$mib]='dd `conv=notrunc,fsync`' expected[dd_patch_$mib]=0
    time_group "patch of $mib MiB" "$runs" 3 "" \
        br_patch_$mib "" "$br patch $(q "$patch_source") 0-15 $(q "$target") $offset" \
        dd_patch_$mib "" "dd if=$(q "$patch_source") of=$(q "$target") status=none bs=16 count=1 oflag=seek_bytes seek=$offset conv=notrunc,fsync"
    cmp -s -n 16 -i "0:$offset" "$patch_source" "$target" || { say "run.sh: the patch of $mib MiB came out wrong"; exit 1; }
done

# A small patch in a state folder where 10000 files were journaled before, against one where
# one was: earlier runs leave a void journal (a sector of zeros) under each file's identity, and
# a run must cost the same whatever they left. The 10000 are laid as such runs leave them; the
# warm-up round lets the program do whatever it does with them before anything is timed.
many_state=$(mktemp -d "$state_parent/byterange-bench.XXXXXX")
one_state=$(mktemp -d "$state_parent/byterange-bench.XXXXXX")
cleanup() { rm -rf "$scratch" "$state_home" "$many_state" "$one_state"; }
mkdir "$many_state/byterange" "$one_state/byterange"
chmod 700 "$many_state/byterange" "$one_state/byterange"
for ((i = 0; i < 10000; ++i)); do
    printf -v name '%016x-%06x.journal' "$((0x5eed0000 + i * 7919))" "$i"
    printf '%s\n' "$many_state/byterange/$name"
done | xargs truncate -s 512
head -c 1048576 "$data" >"$scratch/target-many.bin"
head -c 1048576 "$data" >"$scratch/target-one.bin"
XDG_STATE_HOME=$one_state "$byterange" patch "$patch_source" 0-15 "$scratch/target-one.bin" 3 >/dev/null
sync
label[br_patch_many]='`patch` of 16 bytes into 1 MiB, 10000 files journaled before' expected[br_patch_many]=0
label[br_patch_one]='the same, one file journaled before' expected[br_patch_one]=0
time_group "patch after 10000 journaled files" "$runs" 3 "" \
    br_patch_many "" "env XDG_STATE_HOME=$(q "$many_state") $br patch $(q "$patch_source") 0-15 $(q "$scratch/target-many.bin") 524291" \
    br_patch_one "" "env XDG_STATE_HOME=$(q "$one_state") $br patch $(q "$patch_source") 0-15 $(q "$scratch/target-one.bin") 524291"

# On a file system with shared extents: a patch of 10000 small pieces spread over the file,
# against the plain atomic replacement in shell, and the extents the file is left with.
fs_type=$(df -PT "$scratch" | awk 'NR == 2 { print $2 }')
if [[ $fs_type == xfs || $fs_type == btrfs ]] && command -v filefrag >/dev/null; then
    pieces_target=$scratch/pieces-target.bin
    # Written out, not cloned: a file that shares its extents with another is split by any
    # write in place, whoever makes it.
    dd if="$data" of="$pieces_target" bs=4M status=none
    piece_stride=$((size / 10000 / 4096 * 4096))
    ranges=() offsets=()
    for ((i = 0; i < 10000; ++i)); do
        ranges+=("$((i % 16))-$((i % 16))") offsets+=("$((i * piece_stride + 100))")
    done
    many_pieces=$(IFS=,; echo "${ranges[*]}")
    many_offsets=$(IFS=,; echo "${offsets[*]}")
    # Too long for one argument of a shell command line: the command goes in a script.
    printf '%s patch %q %q %q %q\n' "$br" "$patch_source" "$many_pieces" "$pieces_target" \
        "$many_offsets" >"$scratch/pieces.sh"
    label[br_pieces]='`patch` of 10000 one-byte pieces' expected[br_pieces]=0
    label[mv_pieces]='`cp --reflink=never`, `sync -f`, `mv` over an old copy' expected[mv_pieces]=0
    label[clone_pieces]='`cp --reflink=always`, `sync -f`, `mv` (a clone, no byte written)' expected[clone_pieces]=0
    time_group "patch of 10000 pieces" "$runs" 1 "" \
        br_pieces "" "bash $(q "$scratch/pieces.sh") >/dev/null" \
        mv_pieces "" "cp --reflink=never $(q "$data") $(q "$out-pieces") && sync -f $(q "$out-pieces") && mv $(q "$out-pieces") $(q "$out-pieces-old")" \
        clone_pieces "" "cp --reflink=always $(q "$data") $(q "$out-clone") && sync -f $(q "$out-clone") && mv $(q "$out-clone") $(q "$out-clone-old")"
    pieces_extents=$(filefrag "$pieces_target" | awk '{ print $2 }')
fi
fi

# --- Report ----------------------------------------------------------------------------------

# "median q1 q3" of a file of times in seconds, in milliseconds.
summary() {
    sort -g "$1" | awk '
        { t[NR] = $1 * 1000 }
        function at(p,   x, i) { x = 1 + (NR - 1) * p; i = int(x); return t[i] + (x - i) * (t[i + 1 < NR ? i + 1 : NR] - t[i]) }
        END { printf "%.6f %.6f %.6f\n", at(0.5), at(0.25), at(0.75) }'
}

ms() {
    awk -v v="$1" 'BEGIN { if (v >= 100) printf "%.0f", v; else if (v >= 10) printf "%.1f", v; else printf "%.2f", v }'
}

declare -A median spread
for file in "$results"/*.times; do
    key=$(basename "$file" .times)
    read -r m q1 q3 < <(summary "$file")
    median[$key]=$m
    spread[$key]="$(ms "$m") ms ($(ms "$q1")–$(ms "$q3"))"
done

rss() {
    if [[ -f $results/$1.rss ]]; then
        sort -n "$results/$1.rss" | tail -n 1 | awk '{ printf "%.1f MiB", $1 / 1024 }'
    else
        echo "—"
    fi
}

# row BYTERANGE_KEY PEER_KEY TARGET: TARGET is "<= 1.5", "< 1" or empty for none set.
row() {
    local ratio verdict="—"
    ratio=$(awk -v a="${median[$1]}" -v b="${median[$2]}" 'BEGIN { printf "%.2f", a / b }')
    if [[ -n $3 ]]; then
        verdict=$(awk -v r="$ratio" -v op="${3%% *}" -v t="${3#* }" \
            'BEGIN { ok = op == "<" ? r < t : r <= t; print (ok ? "met" : "missed") }')
        verdict="${3/<=/≤}: $verdict"
    fi
    printf '| %s | %s | %s | %s | **%s** | %s | %s |\n' "${label[$1]}" "${spread[$1]}" \
        "${label[$2]}" "${spread[$2]}" "$ratio" "$verdict" "$(rss "$1")"
}

cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
fs=$(df -PT "$scratch" | awk 'NR == 2 { print $2 }')
if ((startup_only)); then
    data_line="start-up alone, no data file."
else
    data_line="a $size_mib MiB file of random bytes in the page cache."
fi
cat <<EOF

Measured $(date +%Y-%m-%d) on $(nproc) cores (${cpu:-unknown CPU}), Linux $(uname -r), $fs
(the runs' state folder on $(df -PT "$state_home" | awk 'NR == 2 { print $2 }'));
$data_line Medians with the interquartile range
in brackets, of $((startup_rounds * startup_runs)) runs for start-up and $runs for each file
command, the commands alternating; ratio = byterange / peer (below 1: byterange is faster);
peak RSS of byterange = the largest of $rss_runs further runs under \`/usr/bin/time -f %M\`.

| byterange | median (IQR) | peer | median (IQR) | ratio | target | byterange peak RSS |
|---|---|---|---|---|---|---|
EOF
row help baseline_c "<= 1.1"
row help baseline "<= 1.2"
row help baseline_shared ""
row help ddversion "< 1"
row unknown baseline_c ""
row unknown baseline ""
row unknown baseline_shared ""
row unknown ddversion ""
if ((!startup_only)); then
    row br_reorder dd_reorder "<= 1.1"
    [[ -n $other ]] && row br_reorder old_reorder ""
fi
if ((!startup_only && !pieces_only)); then
    row br_mid dd_mid "<= 1.2"
    row br_whole dd_whole "<= 1.2"
    row br_unaligned dd_unaligned "<= 1.1"
    row br_many dd_many "<= 1.2"
    [[ -n $other ]] && row br_many old_many "<= 1"
    row br_patch_1kb dd_patch_1kb "<= 1.5"
    row br_patch_1 dd_patch_1 "<= 1.5"
    row br_patch_64 dd_patch_64 "<= 2"
    row br_patch_many br_patch_one "<= 1.2"
    # On tmpfs the flushes cost nothing, and what is left is the run's own work.
    if [[ $fs == tmpfs ]]; then row br_patch dd_patch "<= 1.3"; else row br_patch dd_patch "<= 2"; fi
    row br_patch cp_patch ""
    row br_patch mv_patch ""
    if [[ -n ${pieces_extents:-} ]]; then
        row br_pieces mv_pieces "<= 1.2"
        row br_pieces clone_pieces ""
        echo
        echo "After the runs of the 10000-piece patch, the file has $pieces_extents extents."
    fi
fi

# --- Micro-benchmarks ----------------------------------------------------------------------

if ((micro)); then
    say "==> building and running the micro-benchmarks in $build_dir"
    build byterange_micro_benchmarks -DBYTERANGE_BENCHMARKS=ON
    "$build_dir/bench/byterange_micro_benchmarks" --benchmark_min_time="$micro_min_time" \
        --benchmark_format=json >"$scratch/micro.json" 2>"$scratch/micro.log" || {
        cat "$scratch/micro.log" >&2
        exit 1
    }
    printf '\n| micro-benchmark | input per call | throughput |\n|---|---|---|\n'
    jq -r '.benchmarks[] | [.name, .bytes_per_second] | @tsv' "$scratch/micro.json" |
        awk -F'\t' '{
            n = split($1, part, "/"); size = part[n]; name = part[1]
            for (i = 2; i < n; ++i) name = name "/" part[i]
            unit = size >= 1048576 ? sprintf("%d MiB", size / 1048576) : size >= 1024 ? sprintf("%d KiB", size / 1024) : size " B"
            if (name ~ /RangeList/) unit = size " pieces"
            if (name ~ /FormatArgumentList/) unit = "4 × " unit
            printf "| `%s` | %s | %.0f MB/s |\n", name, unit, $2 / 1e6
        }'
fi
