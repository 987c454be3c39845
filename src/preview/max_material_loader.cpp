// The plain MAXScript material loader at the top of every 3ds Max material preview job script.
// The render scripts call VantorelMaterialLoadSource for each entry of VantorelPreviewJobs.
#include "preview/max_material_job.hpp"

namespace vantorel::preview {

namespace {

// VantorelMaterialLoadSource clears the error text, then branches on the extension and returns a
// material or undefined. Only the `.mat` branch sets an error text; elsewhere undefined is the
// sole sign of failure. A library material is picked by name without regard to case, else taken
// when it is the only one: with "Oak" and "Pine" inside and the name "oak" the first is picked,
// with no name neither is. For plug-in formats the constructors are tried in order, and a
// candidate counts only once one of the listed file properties has accepted the path. The try
// blocks turn a missing plug-in into undefined instead of ending the script.
constexpr std::string_view loader = R"MXS(
global VantorelMaterialLoadError = ""

fn VantorelMaterialSetSourceFile mat sourcePath =
(
    local propertyNames = #(#file, #filename, #fileName, #filepath, #filePath, #materialFile, #material_file, #mtlFile, #vrmatFile, #sceneFile, #scanFile, #mdlFile, #shaderFile)
    local assigned = false
    for propertyName in propertyNames while not assigned do
    (
        if isProperty mat propertyName do
        (
            try
            (
                setProperty mat propertyName sourcePath
                assigned = true
            )
            catch ()
        )
    )
    assigned
)

fn VantorelMaterialCreatePlugin constructors sourcePath =
(
    local created = undefined
    for constructorText in constructors while created == undefined do
    (
        local candidate = undefined
        try (candidate = execute constructorText) catch (candidate = undefined)
        if candidate != undefined and (VantorelMaterialSetSourceFile candidate sourcePath) do created = candidate
    )
    created
)

fn VantorelMaterialImportArnold sourcePath =
(
    local imported = undefined
    try (imported = MAXToAOps.ImportMaterials sourcePath) catch (imported = undefined)
    if classOf imported == Array and imported.count > 0 then imported[1] else undefined
)

fn VantorelMaterialRendererName =
(
    local rendererName = ""
    try (rendererName = toLower ((classOf renderers.current) as string)) catch (rendererName = "")
    rendererName
)

fn VantorelMaterialLoadSource sourcePath preferredName =
(
    VantorelMaterialLoadError = ""
    local extension = toLower (getFilenameType sourcePath)
    local mat = undefined
    case extension of
    (
        ".mat":
        (
            local library = undefined
            try (library = loadTempMaterialLibrary sourcePath) catch (library = undefined)
            local libraryCount = 0
            if library != undefined do try (libraryCount = library.count) catch (libraryCount = 0)
            if libraryCount == 0 then
            (
                VantorelMaterialLoadError = "材质库为空或无法读取"
            )
            else
            (
                local picked = undefined
                if preferredName != undefined and preferredName != "" do
                (
                    for i = 1 to libraryCount while picked == undefined do
                    (
                        if stricmp library[i].name preferredName == 0 do picked = library[i]
                    )
                )
                if picked == undefined and libraryCount == 1 do picked = library[1]
                if picked == undefined then
                (
                    VantorelMaterialLoadError = "材质库包含多个材质，但资源没有指定要渲染的材质名"
                )
                else
                (
                    try (mat = copy picked) catch (mat = picked)
                    if mat == undefined do mat = picked
                )
            )
        )
        ".ass": mat = VantorelMaterialImportArnold sourcePath
        ".mtlx":
        (
            if findString (VantorelMaterialRendererName()) "vray" != undefined do
                mat = VantorelMaterialCreatePlugin #("VRayVRmatMtl()") sourcePath
            if mat == undefined do mat = VantorelMaterialImportArnold sourcePath
            if mat == undefined do mat = VantorelMaterialCreatePlugin #("VRayVRmatMtl()", "MaterialXMaterial()") sourcePath
        )
        ".vrmat": mat = VantorelMaterialCreatePlugin #("VRayVRmatMtl()") sourcePath
        ".vismat": mat = VantorelMaterialCreatePlugin #("VRayVRmatMtl()") sourcePath
        ".vrscene": mat = VantorelMaterialCreatePlugin #("VRayVRmatMtl()") sourcePath
        ".vrscan":
        (
            if findString (VantorelMaterialRendererName()) "corona" != undefined then
                mat = VantorelMaterialCreatePlugin #("CoronaScannedMtl()", "VRayScannedMtl()") sourcePath
            else
                mat = VantorelMaterialCreatePlugin #("VRayScannedMtl()", "CoronaScannedMtl()") sourcePath
        )
        ".mdl": mat = VantorelMaterialCreatePlugin #("VRayMDLMtl()") sourcePath
        default: mat = undefined
    )
    mat
)
)MXS";

}  // namespace

// The view refers to a string literal, so it stays valid for the whole process and callers need
// not copy it. The current renderer changes the order of attempts inside the text: a `.vrscan`
// tries CoronaScannedMtl first under a renderer whose class name contains "corona" and
// VRayScannedMtl first otherwise, with the other one as the fallback. A `.mtlx` under a "vray"
// renderer tries VRayVRmatMtl, then the Arnold import, then both plug-in constructors; under other
// renderers it starts with the Arnold import. An edit has to keep the raw string delimiter MXS out
// of the script.
std::string_view max_material_loader_template() { return loader; }

}  // namespace vantorel::preview
