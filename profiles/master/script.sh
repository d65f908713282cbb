#!/bin/sh
# Makes a dated backup of a directory and keeps the last seven.
set -eu

src=${1:?usage: $0 DIRECTORY [DEST]}
dest=${2:-"$HOME/backups"}
stamp=$(date +%Y-%m-%d)
name=$(basename "$src")

mkdir -p "$dest"
if [ ! -d "$src" ]; then
    echo "error: $src is not a directory" >&2
    exit 1
fi

archive="$dest/$name-$stamp.tar.gz"
echo "Backing up $src to $archive"
tar -czf "$archive" -C "$(dirname "$src")" "$name"

# Keep only the newest seven backups.
ls -1t "$dest/$name"-*.tar.gz 2>/dev/null | tail -n +8 | while read -r old; do
    echo "Removing $old"
    rm -f -- "$old"
done

for f in "$dest"/*.tar.gz; do
    case "$f" in
        *"$stamp"*) echo "  new: $f" ;;
        *) ;;
    esac
done
exit 0
