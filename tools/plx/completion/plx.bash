# bash completion for plx
_plx() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion || return
    else
        cur="${COMP_WORDS[COMP_CWORD]}"
        prev="${COMP_WORDS[COMP_CWORD-1]}"
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local commands="ping ticket checkin checkout checkin-lf checkout-lf help"
    local global="--json --trace --help --version"
    local connection="--cookie --user --password --stall-timeout --connect-timeout --min-speed --max-time"
    local transfer="--ticket --encoding --checksum --no-checksum --field --progress --quiet"
    local lf="--ticket --kwm-url --staging --user-id --link"

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
            -*) ;;
            *) command="${words[i]}"; break ;;
        esac
    done

    case "$prev" in
        --encoding)
            COMPREPLY=($(compgen -W "plain zip raw auto measure zstd" -- "$cur"))
            return ;;
        --into|--zip-dir|--source-dir|--target-dir)
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        --ticket|--cookie|--user|--password|--stall-timeout|--connect-timeout|--min-speed|--max-time|\
        --field|--param|--corelation-id|--format|--kwm-url|--staging|--user-id)
            return ;;
    esac

    local options
    case "$command" in
        "") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")); return ;;
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
        ping) options="$connection" ;;
        ticket) options="--ticket --param $connection" ;;
        checkin) options="$transfer --corelation-id --format $connection" ;;
        checkout) options="$transfer --corelation-id --zip-dir --into --async --no-fsync $connection" ;;
        checkin-lf) options="$lf --source-dir $connection" ;;
        checkout-lf) options="$lf --target-dir --zip-dir --no-fsync $connection" ;;
        *) return ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help --json --trace" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _plx plx
