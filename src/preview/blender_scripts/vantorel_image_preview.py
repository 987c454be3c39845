# Vantorel image preview: run inside Blender as
#   blender --background --factory-startup --disable-autoexec --python <this file> -- <job.json>
# or by the Python interpreter of a Blender installation as
#   python <this file> <job.json>
# The job (JSON) names the source image, the JPEG file to write, the longer edge and the JPEG
# quality, and whether the image holds high-dynamic-range values to tone-map. Every failure ends
# with one line "VANTOREL_IMAGE_PREVIEW_ERROR: <reason>" on standard error as the last output and
# exit code 1 (Blender itself exits with 0 after an uncaught exception).
import json
import os
import sys

MARKER = "VANTOREL_IMAGE_PREVIEW_ERROR: "


class PreviewFailure(Exception):
    pass


def fail(reason):
    text = " ".join(str(reason).split()) or "unknown error"
    try:
        sys.stdout.flush()
    except Exception:
        pass
    sys.stderr.write(MARKER + text + "\n")
    sys.stderr.flush()
    sys.exit(1)


def job_path():
    argv = sys.argv
    if "--" in argv:
        rest = argv[argv.index("--") + 1:]
    else:
        rest = argv[1:]
    if len(rest) != 1:
        raise PreviewFailure("expected exactly one job path")
    return rest[0]


def read_job():
    path = job_path()
    try:
        with open(path, "r", encoding="utf-8") as handle:
            job = json.load(handle)
    except (OSError, ValueError) as error:
        raise PreviewFailure("cannot read the job file: %s" % error)
    if not isinstance(job, dict):
        raise PreviewFailure("the job file is not a JSON object")
    source = job.get("sourcePath")
    output = job.get("outputPath")
    if not isinstance(source, str) or not source:
        raise PreviewFailure("the job names no source image")
    if not isinstance(output, str) or not output:
        raise PreviewFailure("the job names no output file")
    max_edge = job.get("maxEdge", 1280)
    quality = job.get("quality", 78)
    if not isinstance(max_edge, int) or isinstance(max_edge, bool) or max_edge < 1:
        raise PreviewFailure("maxEdge must be a positive integer")
    if not isinstance(quality, int) or isinstance(quality, bool) or not 1 <= quality <= 100:
        raise PreviewFailure("quality must be an integer from 1 to 100")
    return {
        "source": source,
        "output": output,
        "max_edge": max_edge,
        "quality": quality,
        "hdr": job.get("highDynamicRange") is True,
    }


def fitted(width, height, limit):
    if width <= limit and height <= limit:
        return width, height
    scale = float(limit) / float(max(width, height))
    return max(1, int(round(width * scale))), max(1, int(round(height * scale)))


def temporary_beside(output):
    folder, name = os.path.split(output)
    return os.path.join(folder, ".%s.%d.tmp.jpg" % (name, os.getpid()))


def finish(temporary, output):
    if not os.path.isfile(temporary):
        raise PreviewFailure("no image was written")
    os.replace(temporary, output)


def preview_with_blender(bpy, job):
    try:
        image = bpy.data.images.load(job["source"], check_existing=False)
    except Exception as error:
        raise PreviewFailure("cannot load the image: %s" % error)
    width, height = image.size[0], image.size[1]
    if width <= 0 or height <= 0:
        raise PreviewFailure("the image has no pixels")
    target = fitted(width, height, job["max_edge"])
    if target != (width, height):
        image.scale(target[0], target[1])
    scene = bpy.context.scene
    # The scene's view transform maps the image into the displayable range when it is saved:
    # Filmic compresses high-dynamic-range radiance, Standard keeps ordinary images as they are.
    scene.view_settings.view_transform = "Filmic" if job["hdr"] else "Standard"
    scene.view_settings.look = "None"
    scene.view_settings.exposure = 0.0
    scene.view_settings.gamma = 1.0
    settings = scene.render.image_settings
    settings.file_format = "JPEG"
    settings.color_mode = "RGB"
    settings.quality = job["quality"]
    temporary = temporary_beside(job["output"])
    try:
        image.save_render(temporary, scene=scene)
    except Exception as error:
        raise PreviewFailure("cannot write the preview: %s" % error)
    finish(temporary, job["output"])


def preview_with_pil(job):
    try:
        from PIL import Image
    except ImportError:
        raise PreviewFailure("this Python has neither bpy nor an imaging module")
    try:
        image = Image.open(job["source"])
        image.load()
    except Exception as error:
        raise PreviewFailure("cannot load the image: %s" % error)
    if job["hdr"] and image.mode not in ("RGB", "RGBA", "L", "LA", "P"):
        raise PreviewFailure("tone-mapping %s images needs Blender's image module" % image.mode)
    image = image.convert("RGB")
    target = fitted(image.size[0], image.size[1], job["max_edge"])
    if target != image.size:
        image = image.resize(target, Image.BILINEAR)
    temporary = temporary_beside(job["output"])
    try:
        image.save(temporary, "JPEG", quality=job["quality"])
    except Exception as error:
        raise PreviewFailure("cannot write the preview: %s" % error)
    finish(temporary, job["output"])


def main():
    job = read_job()
    if not os.path.isfile(job["source"]):
        raise PreviewFailure("the source image does not exist")
    folder = os.path.dirname(job["output"])
    if folder:
        os.makedirs(folder, exist_ok=True)
    try:
        import bpy
    except ImportError:
        bpy = None
    if bpy is not None:
        preview_with_blender(bpy, job)
    else:
        preview_with_pil(job)


if __name__ == "__main__":
    try:
        main()
    except PreviewFailure as failure:
        fail(failure)
    except SystemExit:
        raise
    except BaseException as error:
        fail("%s: %s" % (type(error).__name__, error))
    sys.exit(0)
