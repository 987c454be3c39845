/*
 * Gives a resource a new name or moves it into another folder, in one pattern: pair sources with
 * targets, refuse targets that are taken, announce the plan to a journal hook, move the files, and
 * only then rewrite the record's paths. A rename goes on to the manifest, the stored record and
 * the render queue, and a step that fails there undoes the earlier ones; a move into a folder
 * leaves storing to its caller. Both choose companion files by the same rules. Pairs run from
 * source to target, and undoing walks them backwards. The call overrides are shared by the whole
 * process, while the hook before moves belongs to one thread.
 */
#include "library/store/resource_rename.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "base/path_rebasing.hpp"
#include "library/store/asset_folders.hpp"
#include "library/store/change_journal.hpp"
#include "library/store/file_records.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_rows.hpp"
#include "library/store/text_forms.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/files/resource_own_files.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

// One value for all threads and without a lock, so it must be set while no rename is running.
RenameCall& rename_call_override() {
    static RenameCall call;
    return call;
}

// Being per thread, the hook is seen only by moves made on the thread that installed it; a move
// handed to another thread would run without it.
BeforeResourceMoves& before_resource_moves() {
    thread_local BeforeResourceMoves call;
    return call;
}

// Kept apart from the rename override because moves into a folder go through `base::move_path`, so
// a test can make one kind fail and leave the other alone.
RenameCall& move_call_override() {
    static RenameCall call;
    return call;
}

// The step is reported only after success, so a file that stayed put is never counted. Moves made
// while rolling back pass through here too and are reported like the rest.
std::expected<void, std::string> move_once(const fs::path& source, const fs::path& target) {
    auto moved = move_call_override() ? move_call_override()(source, target) : base::move_path(source, target);
    if (moved) change_step("file moved");
    return moved;
}

// One rename that never replaces an existing name, so a name that appeared after the checks
// is not overwritten.
std::expected<void, std::string> rename_once(const fs::path& source, const fs::path& target) {
    // A set override takes the place of the system call entirely: if files are to move on disk,
    // the override has to move them itself.
    if (const auto& call = rename_call_override()) {
        auto renamed = call(source, target);
        if (renamed) change_step("file moved");
        return renamed;
    }
    // The kernel tests and renames in one step and answers EEXIST for a taken name, so the earlier
    // `exists_here` checks serve the clearer message and this call gives the guarantee. A plain
    // rename would silently replace an existing file.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(platform::errno_text(errno));
    change_step("file moved");
    return {};
}

bool is_blank(std::string_view text) { return platform::trim_unicode(text).empty(); }

// A path that cannot be examined counts as absent, and so does a link whose target is gone. A plan
// may therefore pass this check and still be refused by `rename_once`.
bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

using base::is_file;

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Compares spelling, not place: "a//b" equals "a/b", but "a/oak" and "a/Oak" differ, so a change
// of case alone still counts as a rename.
bool equal_by_components(const fs::path& a, const fs::path& b) { return a.compare(b) == 0; }

// The pointers reach into `r` and hold only while it stays where it is. `asset_directory` is not
// among them because it names a folder; the code that moves files into a folder adjusts it
// separately.
std::vector<std::string*> path_fields(LocalResourceFile& r) {
    return {&r.file_path,         &r.preview_path, &r.thumbnail_path, &r.render_preview_path,
            &r.render_thumbnail_path, &r.blend_path, &r.metadata_path, &r.material_x_path};
}

// Must list the same fields as `path_fields`: one missing here would leave its file behind, one
// missing there would leave the record pointing at the old name.
std::vector<std::string> path_field_values(const LocalResourceFile& r) {
    return {r.file_path,         r.preview_path, r.thumbnail_path, r.render_preview_path,
            r.render_thumbnail_path, r.blend_path, r.metadata_path, r.material_x_path};
}

// Bytes outside A to Z must match exactly, so "OAK" equals "oak" but accented letters in different
// case do not.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Called with the planned moves and the record as it will be stored, before the first move.
using BeforeMoves = std::function<std::expected<void, std::string>(const std::vector<PathRename>&, const FolderMove&,
                                                                   const LocalResourceFile&)>;

// Cases a and c: one folder renamed to the folder for the title, record paths rebased.
std::expected<void, std::string> rename_folder(LocalResourceFile& record, const fs::path& folder,
                                               const ResourceName& name, std::vector<PathRename>& moves,
                                               FolderMove& folder_move, const BeforeMoves& before_moves) {
    auto target = asset_directory_for_title(folder, name);
    if (!target) return std::unexpected(target.error());
    // The folder already has the right name: success with no move and no journal entry. The caller
    // still updates title, manifest and record.
    if (equal_by_components(folder, *target)) return {};
    // An existing target is accepted when it is the same canonical place as the folder itself,
    // since then nothing else would be overwritten.
    if (exists_here(*target) && base::canonical_slash_path(*target) != base::canonical_slash_path(folder))
        return std::unexpected("同名资源目录已存在：" + target->string());
    {
        // The hook gets a copy that already has the new paths. `record` itself changes only after
        // the rename succeeded, so a failure hands it back untouched.
        LocalResourceFile after = record;
        base::rebase_resource_file_paths(after, folder, *target);
        if (auto noted = before_moves({PathRename(folder, *target)}, PathRename(folder, *target), after); !noted)
            return noted;
    }
    if (auto renamed = rename_once(folder, *target); !renamed)
        return std::unexpected("重命名资源目录失败：" + renamed.error());
    base::rebase_resource_file_paths(record, folder, *target);
    // The pair is kept twice for different readers: `moves` drives the rollback, `folder_move`
    // tells the manifest and the render queue which folder changed.
    moves.emplace_back(folder, *target);
    folder_move = PathRename(folder, *target);
    return {};
}

}  // namespace

// Has to give the same paths as the end of `move_resource_into_folder_while_preparing`: this
// result goes to the journal before the move, that one to the caller after it. Change the two
// together.
LocalResourceFile record_after_folder_moves(const LocalResourceFile& record, const std::vector<PathRename>& planned,
                                            const fs::path& target_folder) {
    LocalResourceFile after = record;
    for (std::string* field : path_fields(after)) {
        if (is_blank(*field)) continue;
        // Trimmed because the planned sources were built from trimmed fields; a stored value with
        // stray spaces would otherwise match no source and keep its old path.
        const std::string key = base::to_forward_slash_path(fs::path(trimmed(*field)));
        for (const auto& [source, target] : planned)
            if (base::to_forward_slash_path(source) == key) {
                *field = target.string();
                break;
            }
    }
    // Taken from `record`, not from `after`, whose file path may already point into the target
    // folder by now.
    const fs::path parent = fs::path(trimmed(record.file_path)).parent_path();
    if (!is_blank(after.asset_directory) &&
        base::canonical_slash_path(fs::path(trimmed(after.asset_directory))) == base::canonical_slash_path(parent))
        after.asset_directory = target_folder.string();
    return after;
}

// The journal and the record are held by reference and must outlive this object; the target folder
// is copied. The record is read when the move runs, before the move rewrites it, so it may be the
// very record being moved.
JournaledResourceMoves::JournaledResourceMoves(LazyChangeJournal& journal, const LocalResourceFile& record,
                                               const fs::path& target_folder,
                                               std::function<void(LocalResourceFile&)> also)
    : scope_([&journal, &record, target_folder, also = std::move(also)](
                 const std::vector<PathRename>& planned) -> std::expected<void, std::string> {
          JournalGroup group;
          for (const auto& [source, destination] : planned) group.moves.push_back(JournalMove{source, destination, false});
          LocalResourceFile after = record_after_folder_moves(record, planned, target_folder);
          // Runs after the path rewriting, so it sees the new paths and has the last word on what
          // is journaled.
          if (also) also(after);
          group.records = std::vector<LocalResourceFile>{std::move(after)};
          if (auto added = journal.add(group); !added) return std::unexpected(added.error());
          return {};
      }) {}

// Guards do not nest: a second one on the same thread replaces the first hook, and the end of
// either clears it instead of restoring an earlier one.
ScopedBeforeResourceMoves::ScopedBeforeResourceMoves(BeforeResourceMoves call) {
    before_resource_moves() = std::move(call);
}

ScopedBeforeResourceMoves::~ScopedBeforeResourceMoves() { before_resource_moves() = nullptr; }

void set_rename_call_for_test(RenameCall call) { rename_call_override() = std::move(call); }

void set_move_call_for_test(RenameCall call) { move_call_override() = std::move(call); }

std::expected<fs::path, std::string> file_path_for_new_name(const fs::path& file, const ResourceName& checked) {
    const std::string_view name = checked;
    const fs::path parent = file.parent_path();
    // A bare name such as "oak.jpg" has no folder part, and joining with an empty parent would
    // give a path relative to the current directory.
    if (parent.empty()) return std::unexpected(std::string("资源文件路径无效"));
    std::string suffix;
    const std::string extension = file.extension().string();
    // A lone dot, as in "oak.", is no extension, and one that is not valid UTF-8 is dropped, so
    // the new name then stands alone.
    if (extension.size() > 1 && platform::is_valid_utf8(extension)) suffix = extension;
    std::string base(name);
    // An extension typed by the user is cut off before it is added again, but only if something
    // visible remains: for a .jpg file the name "Oak.jpg" gives "Oak", while ".jpg" stays whole
    // and ends as ".jpg.jpg".
    if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix) &&
        !is_blank(name.substr(0, name.size() - suffix.size())))
        base = std::string(name.substr(0, name.size() - suffix.size()));
    return parent / (base + suffix);
}

std::optional<fs::path> follow_moved_companion_path(const fs::path& path, const fs::path& old_file,
                                                    const fs::path& new_file) {
    // Tested first and by canonical place, so another spelling of the file itself also leads to
    // the new file, not to the name rules below.
    if (base::canonical_slash_path(path) == base::canonical_slash_path(old_file)) return new_file;
    const fs::path folder = path.parent_path();
    const fs::path old_folder = old_file.parent_path();
    // Only direct neighbours of the old file can follow it; a path in a subfolder or another
    // folder stays where it is.
    if (folder.empty() || old_folder.empty() || !equal_by_components(folder, old_folder)) return std::nullopt;
    const std::string old_stem = old_file.stem().string();
    const std::string new_stem = new_file.stem().string();
    const std::string file_name = path.filename().string();
    if (old_stem.empty() || new_stem.empty() || file_name.empty()) return std::nullopt;
    // Asks the disk whether the path is a folder, so targets must be planned before the first
    // move. Without this test a file without extension that shares the stem would be taken for a
    // companion folder.
    if (is_dir(path) && ascii_iequal(file_name, old_stem)) {
        if (new_file.parent_path().empty()) return std::nullopt;
        return new_file.parent_path() / new_stem;
    }
    // Case counts here, unlike for folders. With oak.jpg becoming elm.jpg, "oak.preview.png" has
    // its dot at index 3, so ".preview.png" is kept and the result is "elm.preview.png";
    // "oak_thumb.png" has "_" there and does not follow.
    if (file_name.size() > old_stem.size() && file_name.starts_with(old_stem) && file_name[old_stem.size()] == '.')
        return new_file.parent_path() / (new_stem + file_name.substr(old_stem.size()));
    return std::nullopt;
}

std::vector<fs::path> resource_owned_paths(const LocalResourceFile& record) {
    std::vector<fs::path> candidates;
    for (const auto& value : path_field_values(record))
        if (!is_blank(value)) candidates.emplace_back(trimmed(value));
    const std::string file = trimmed(record.file_path);
    if (!file.empty())
        for (auto& dir : material_texture_dirs(file)) candidates.push_back(std::move(dir));
    // For a shared resource the path fields may name files that are not its own, so each candidate
    // must pass the ownership test before it can be moved.
    const bool shared = preview::is_shared_resource(record);
    std::vector<fs::path> result;
    std::vector<std::string> seen;
    for (auto& path : candidates) {
        if (shared && !preview::is_resource_owned_file(record, path)) continue;
        auto key = base::canonical_slash_path(path);
        // Several fields often name one file. A second entry would make a later rename look for a
        // source that has already gone. The first spelling wins, and the file path is collected
        // first.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        result.push_back(std::move(path));
    }
    return result;
}

std::map<std::string, fs::path> plan_companion_moves(const LocalResourceFile& record, const fs::path& old_file,
                                                     const fs::path& new_file) {
    std::map<std::string, fs::path> plan;
    const auto old_key = base::canonical_slash_path(old_file);
    for (const auto& path : resource_owned_paths(record)) {
        std::optional<fs::path> target;
        if (base::canonical_slash_path(path) == old_key)
            target = new_file;
        else
            target = follow_moved_companion_path(path, old_file, new_file);
        if (!target) continue;
        // A target that is the same canonical place as its source needs no move and is left out.
        if (base::canonical_slash_path(*target) != base::canonical_slash_path(path))
            plan.try_emplace(base::lossy_utf8(path.native()), *target);
    }
    // Adds the file itself even when the ownership filter dropped it or its place does not change;
    // `try_emplace` leaves an entry from the loop as it is.
    plan.try_emplace(base::lossy_utf8(old_file.native()), new_file);
    return plan;
}

void roll_back_renames(const std::vector<PathRename>& moves) {
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        const auto& [source, target] = *it;
        // The list may hold pairs that were never moved because their source was missing. Their
        // target is normally absent too, so they are passed over here.
        if (exists_here(target) && !equal_by_components(source, target))
            platform::log_failure(rename_once(target, source), "[library] rollback: could not rename {} back to {}",
                                  target.string(), source.string());
    }
}

void undo_resource_rename(const LocalResourceFile& prior, const std::vector<PathRename>& moves,
                          const FolderMove& folder_move) {
    // The files go back first, because the prior record names the manifest at its old place, which
    // exists again only after that.
    roll_back_renames(moves);
    const fs::path manifest = trimmed(prior.metadata_path);
    // The pair is handed over reversed, so that paths in the manifest lead from the new folder
    // back to the old one.
    if (folder_move) {
        platform::log_failure(
            rewrite_asset_metadata(manifest, prior.title, PathRename(folder_move->second, folder_move->first)),
            "[library] rollback: could not restore the manifest {}", manifest.string());
    } else if (!manifest.empty() && is_file(manifest)) {
        platform::log_failure(rewrite_asset_metadata(manifest, prior.title, std::nullopt),
                              "[library] rollback: could not restore the manifest {}", manifest.string());
    }
}

std::expected<void, std::string> update_render_queue_after_rename(const base::LibraryContext& context,
                                                                  std::string_view resource_id, std::string_view title,
                                                                  const FolderMove& folder_move) {
    return preview::rebase_render_queue_stores(context.root, resource_id, title, folder_move);
}

std::expected<LocalResourceFile, std::string> rename_resource(LibraryLockHeld held, std::string_view resource_id,
                                                             const ResourceName& checked) {
    std::optional<ChangeJournal> journal;
    auto renamed = rename_resource(held, resource_id, checked, journal);
    // The journal is still empty when the rename never reached its moves, as for a Blender asset
    // or an unchanged file name, and then there is nothing to finish.
    if (renamed && journal) journal->finish();
    return renamed;
}

std::expected<LocalResourceFile, std::string> rename_resource(LibraryLockHeld held, std::string_view resource_id,
                                                             const ResourceName& checked,
                                                             std::optional<ChangeJournal>& journal) {
    const std::string_view name = checked;
    const base::LibraryContext context = base::current_library_context();
    // As find_resource_record, but in the context's libraries.
    auto found = read_resource_record(context.workspace_dir, resource_id);
    // The workspace record wins when both libraries hold the id. Any failure there leads on to the
    // shared library, and its message is the one returned.
    if (!found) found = read_resource_record(context.shared_dir, resource_id);
    if (!found) return std::unexpected(found.error());
    // `prior` is never changed: undoing needs the old title and paths after `record` has been
    // rewritten.
    const LocalResourceFile prior = *found;
    LocalResourceFile record = *found;

    // Only title and slug change for these records; files, manifest, journal and render queue are
    // not touched.
    if (record.blender_asset) {
        record.title = std::string(name);
        record.slug = slugify_file_name(name);
        if (auto saved = save_resource_records_by_library(context, {record}); !saved) return std::unexpected(saved.error());
        return record;
    }

    const std::string metadata = trimmed(record.metadata_path);
    // A manifest path without a file behind it counts as no manifest, which also rules out
    // renaming the asset folder below.
    const bool meta_flag = !metadata.empty() && is_file(metadata);
    std::vector<PathRename> moves;
    FolderMove folder_move;
    const fs::path file = trimmed(record.file_path);
    const auto asset_folder = meta_flag ? renamable_asset_directory(record) : std::nullopt;
    // The change goes to the journal before the first file moves: the moves, and the record as
    // it will be stored (title and slug set), so that a kill at any point can be carried through.
    const BeforeMoves before_moves = [&](const std::vector<PathRename>& planned, const FolderMove& planned_folder,
                                         const LocalResourceFile& after) -> std::expected<void, std::string> {
        // Begun on the first planned move only. A journal passed in by a batch is used as it is,
        // so its renames collect as groups in one journal.
        if (!journal) {
            auto begun = ChangeJournal::begin(held, context, "rename_local_resource");
            if (!begun) return std::unexpected(begun.error());
            journal.emplace(std::move(*begun));
        }
        JournalGroup group;
        for (const auto& [source, target] : planned) group.moves.push_back(JournalMove{source, target, false});
        LocalResourceFile stored = after;
        stored.title = std::string(name);
        stored.slug = slugify_file_name(name);
        group.records = std::vector<LocalResourceFile>{stored};
        if (meta_flag) {
            // Read from `stored`, whose paths are already the new ones: after a folder rename the
            // manifest is found only in the renamed folder.
            group.manifest = fs::path(trimmed(stored.metadata_path));
            group.manifest_title = std::string(name);
        }
        group.folder_move = planned_folder;
        group.queue_resource_id = stored.resource_id;
        if (auto added = journal->add(group); !added) return std::unexpected(added.error());
        return {};
    };

    // At most one thing is renamed on disk: the asset folder when there is a manifest, else the
    // file with its companions, else a folder that is itself the resource and was not imported as
    // a link. When none applies, just the title, slug and what depends on them change.
    if (asset_folder) {
        if (auto done = rename_folder(record, *asset_folder, checked, moves, folder_move, before_moves); !done)
            return std::unexpected(done.error());
    } else if (!file.empty() && is_file(file)) {
        auto new_file = file_path_for_new_name(file, checked);
        if (!new_file) return std::unexpected(new_file.error());
        if (!equal_by_components(file, *new_file)) {
            std::vector<PathRename> plan;
            // All targets are checked before anything moves, so a conflict on the last companion
            // does not leave the first ones renamed.
            for (const auto& path : resource_owned_paths(record)) {
                auto target = follow_moved_companion_path(path, file, *new_file);
                if (!target) continue;
                if (exists_here(*target) && base::canonical_slash_path(*target) != base::canonical_slash_path(path))
                    return std::unexpected("同名文件已存在：" + target->string());
                // Sources absent from disk stay in the plan so that the record follows: a preview
                // path "oak.preview.png" without a file still becomes "elm.preview.png".
                plan.emplace_back(path, *target);
            }
            std::vector<std::string> source_keys;
            for (const auto& pair : plan) source_keys.push_back(base::canonical_slash_path(pair.first));
            // Used for the journaled copy and later for the record itself, so both follow one
            // rule. `source_keys[i]` belongs to `plan[i]`; the two lists must keep the same order.
            const auto rewritten_paths = [&](LocalResourceFile& changed) {
                for (std::string* field : path_fields(changed)) {
                    if (is_blank(*field)) continue;
                    const auto key = base::canonical_slash_path(fs::path(trimmed(*field)));
                    for (std::size_t i = 0; i < plan.size(); ++i)
                        if (source_keys[i] == key) {
                            *field = plan[i].second.string();
                            break;
                        }
                }
            };
            {
                std::vector<PathRename> planned;
                // Has to apply the same filter as the rename loop below, so that the journal names
                // exactly the moves about to be tried.
                for (const auto& [source, target] : plan)
                    if (exists_here(source) && !equal_by_components(source, target)) planned.emplace_back(source, target);
                LocalResourceFile after = record;
                rewritten_paths(after);
                if (auto noted = before_moves(planned, std::nullopt, after); !noted) return std::unexpected(noted.error());
            }
            for (const auto& [source, target] : plan) {
                if (!exists_here(source) || equal_by_components(source, target)) continue;
                if (auto renamed = rename_once(source, target); !renamed) {
                    // `moves` holds just the renames done so far, and `record` still has its old
                    // paths, so turning these back is enough.
                    roll_back_renames(moves);
                    return std::unexpected("重命名资源文件失败：" + renamed.error());
                }
                moves.emplace_back(source, target);
            }
            rewritten_paths(record);
            moves = plan;
        }
    } else if (!file.empty() && is_dir(file) && trimmed(record.import_mode) != "link") {
        if (auto done = rename_folder(record, file, checked, moves, folder_move, before_moves); !done)
            return std::unexpected(done.error());
    }

    if (meta_flag) {
        // Comes after the moves because the record's manifest path is the new one by now. On
        // failure nothing has been stored yet, so only the renames are turned back.
        if (auto rewritten = rewrite_asset_metadata(trimmed(record.metadata_path), name, folder_move); !rewritten) {
            roll_back_renames(moves);
            return std::unexpected(rewritten.error());
        }
        change_step("manifest rewritten");
    }
    record.title = std::string(name);
    record.slug = slugify_file_name(name);
    // From here on the manifest carries the new title, so a failure must restore it along with the
    // files.
    if (auto saved = save_resource_records_by_library(context, {record}); !saved) {
        undo_resource_rename(prior, moves, folder_move);
        return std::unexpected(saved.error());
    }
    if (journal) change_step("records committed");
    // Last, because the queue should name only what is on disk and in the library. On failure the
    // files, manifest and record are put back, and then the queue too, since part of it may have
    // been updated. Failures while undoing are logged; the caller gets the first error.
    if (auto queued = update_render_queue_after_rename(context, record.resource_id, name, folder_move); !queued) {
        undo_resource_rename(prior, moves, folder_move);
        platform::log_failure(save_resource_records_by_library(context, {prior}),
                              "[library] rollback: could not store the record of {} again ({})", prior.resource_id,
                              prior.file_path);
        FolderMove reversed;
        if (folder_move) reversed = PathRename(folder_move->second, folder_move->first);
        platform::log_failure(update_render_queue_after_rename(context, prior.resource_id, prior.title, reversed),
                              "[library] rollback: could not restore the render queue items of {} ({})",
                              prior.resource_id, prior.file_path);
        return std::unexpected(queued.error());
    }
    return record;
}

std::expected<void, std::string> move_resource_into_folder(LibraryLockHeld, LocalResourceFile& record,
                                                           const fs::path& target_folder) {
    return move_resource_into_folder_while_preparing(record, target_folder);
}

std::expected<void, std::string> move_resource_into_folder_while_preparing(LocalResourceFile& record,
                                                                           const fs::path& target_folder,
                                                                           const std::optional<fs::path>& within) {
    const std::string file_text = trimmed(record.file_path);
    const fs::path file = file_text;
    if (file_text.empty() || !is_file(file)) return std::unexpected("资源文件不存在：" + file_text);
    const fs::path parent = file.parent_path();
    if (parent.empty() || !exists_here(parent)) return std::unexpected(std::string("资源文件路径无效"));
    // Already in the target: success before the folder is opened, the hook is called or the record
    // is changed.
    if (base::canonical_slash_path(parent) == base::canonical_slash_path(target_folder)) return {};
    if (file.filename().empty()) return std::unexpected(std::string("资源文件名称无效"));
    // Every move goes into the target opened beneath the library root, never through a link.
    auto contained = within ? platform::open_contained_folder(fs::absolute(*within), fs::absolute(target_folder), true)
                            : open_library_folder(target_folder);
    if (!contained) return std::unexpected(library_folder_failure_text(target_folder, contained.error()));
    // Only the file gets a free name, and its companions follow that stem: if "oak.jpg" had to
    // become "oak_1.jpg", "oak.preview.png" would go to "oak_1.preview.png".
    const fs::path new_file = unique_available_path(target_folder / file.filename());

    struct Entry {
        fs::path source;
        fs::path target;
    };
    std::vector<std::pair<std::string, Entry>> plan;  // keyed by forward-slash form, in planning order
    // An entry keeps its first position even when replaced, so the moves run in planning order,
    // which a sorted map would lose.
    auto put = [&plan](const std::string& key, Entry entry, bool replace) {
        for (auto& [k, e] : plan)
            if (k == key) {
                if (replace) e = std::move(entry);
                return;
            }
        plan.emplace_back(key, std::move(entry));
    };
    const std::string file_key = base::to_forward_slash_path(file);
    for (const auto& path : resource_owned_paths(record)) {
        // Unlike a rename, a missing companion is left out of the plan, so the record's field for
        // it keeps its old path.
        if (!exists_here(path)) continue;
        const std::string key = base::to_forward_slash_path(path);
        std::optional<fs::path> target;
        if (key == file_key)
            target = new_file;
        else
            target = follow_moved_companion_path(path, file, new_file);
        if (!target) continue;
        put(key, Entry{path, *target}, true);
    }
    // Makes sure the file itself moves even when the ownership filter left it out; an entry
    // already planned stays.
    put(file_key, Entry{file, new_file}, false);

    // Companion names were derived, not searched for free ones, so a taken one refuses the whole
    // move while nothing has changed.
    for (const auto& [key, entry] : plan)
        if (exists_here(entry.target) && base::to_forward_slash_path(entry.target) != key)
            return std::unexpected("目标标签中已存在同名文件：" + entry.target.string());
    // The last point where the move can be refused without anything to undo.
    if (const auto& before = before_resource_moves()) {
        std::vector<PathRename> planned;
        for (const auto& [key, entry] : plan) planned.emplace_back(entry.source, entry.target);
        if (auto noted = before(planned); !noted) return std::unexpected(noted.error());
    }

    std::vector<PathRename> done;
    for (const auto& [key, entry] : plan) {
        // The file name is enough because companions are planned beside the new file, directly in
        // the opened folder. `done` keeps the full paths, which undoing and its messages need.
        if (auto moved = move_once(entry.source, contained->entry(entry.target.filename())); !moved) {
            for (auto it = done.rbegin(); it != done.rend(); ++it)
                if (exists_here(it->second))
                    platform::log_failure(move_once(it->second, it->first),
                                          "[library] rollback: could not move {} back to {}", it->second.string(),
                                          it->first.string());
            return std::unexpected("移动 " + entry.source.string() + " 失败：" + moved.error());
        }
        done.emplace_back(entry.source, entry.target);
    }

    // Reached only when every move succeeded, so the record never points at a half-moved set.
    for (std::string* field : path_fields(record)) {
        if (is_blank(*field)) continue;
        const std::string key = base::to_forward_slash_path(fs::path(trimmed(*field)));
        for (const auto& [k, entry] : plan)
            if (k == key) {
                *field = entry.target.string();
                break;
            }
    }
    // `parent` was taken before the file path was rewritten. An asset directory other than the
    // folder being left is kept.
    if (!is_blank(record.asset_directory) &&
        base::canonical_slash_path(fs::path(trimmed(record.asset_directory))) == base::canonical_slash_path(parent))
        record.asset_directory = target_folder.string();
    return {};
}

}  // namespace vantorel::library
