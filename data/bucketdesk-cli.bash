# bash completion for bucketdesk-cli: its commands, each command's options, file names
# where a command takes files, and the profiles and buckets of the settings file.

# The settings file the command line reads: --config's, else $BUCKETDESK_CONFIG, else the default.
_bucketdesk_cli_settings() {
  local i file=${BUCKETDESK_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/bucketdesk/bucketdesk.ini}
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --config) file=${COMP_WORDS[i+1]} ;;
      --config=*) file=${COMP_WORDS[i]#--config=} ;;
    esac
  done
  printf '%s\n' "${file/#\~/$HOME}"
}

# The names of the [profile NAME] sections of the settings file, one a line.
_bucketdesk_cli_profiles() {
  local file
  file=$(_bucketdesk_cli_settings)
  [ -r "$file" ] && sed -nE 's/^[[:space:]]*\[[[:space:]]*profile[[:space:]]+([^]]*[^][:space:]])[[:space:]]*\].*/\1/p' "$file"
}

# The bucket names of the settings file (each profile's bucket key), one a line.
_bucketdesk_cli_buckets() {
  local file
  file=$(_bucketdesk_cli_settings)
  [ -r "$file" ] && sed -nE 's/^[[:space:]]*bucket[[:space:]]*=[[:space:]]*(.*[^[:space:]])[[:space:]]*$/\1/p' "$file" | sort -u
}

_bucketdesk_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="list ls buckets upload get delete mv cp stat sync check url help"
  local global="--config --profile --bucket --retries --help -h --version -V"
  COMPREPLY=()

  # Options whose value is a file, a folder or a number.
  case $prev in
    --config)
      COMPREPLY=($(compgen -f -- "$cur"))
      return 0 ;;
    -o)
      COMPREPLY=($(compgen -f -- "$cur"))
      return 0 ;;
    --profile)
      local IFS=$'\n'
      COMPREPLY=($(compgen -W "$(_bucketdesk_cli_profiles)" -- "$cur"))
      return 0 ;;
    --bucket)
      local IFS=$'\n'
      COMPREPLY=($(compgen -W "$(_bucketdesk_cli_buckets)" -- "$cur"))
      return 0 ;;
    --exclude-from)
      COMPREPLY=($(compgen -f -- "$cur"))
      return 0 ;;
    --jobs|--block-jobs|--retries|--max|--max-delete|--prefix|--delimiter|--key|--exclude|--include|--expires|--bwlimit|--settle)
      return 0 ;;
  esac

  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --config|--profile|--bucket|--jobs|--block-jobs|--retries|--max|--max-delete|--prefix|--delimiter|--key|-o|--exclude|--include|--exclude-from|--expires|--bwlimit|--settle) ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done

  local options
  case $command in
    "") options="--jobs --block-jobs" ;;
    list) options="--prefix --delimiter --max --json" ;;
    buckets) options="" ;;
    ls) options="--max --json" ;;
    upload) options="--key --overwrite --jobs --block-jobs --bwlimit" ;;
    get) options="-o --overwrite --resume --jobs --block-jobs --bwlimit" ;;
    delete) options="--prefix --all --force --jobs" ;;
    mv|cp) options="--overwrite --recursive -r" ;;
    stat) options="" ;;
    url) options="--expires" ;;
    sync) options="--delete --max-delete --force --dry-run --checksum -v --verbose --exclude --include --exclude-from --watch --settle --jobs --block-jobs --bwlimit" ;;
    check) options="--checksum --exclude --include --exclude-from" ;;
    *) return 0 ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
  elif [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
  elif [[ $command == upload || $command == sync || $command == check ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
  return 0
}
complete -o filenames -o bashdefault -F _bucketdesk_cli bucketdesk-cli
