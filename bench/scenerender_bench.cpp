// Frames per second of the scene's render pass over N lit cubes (100, 1,000
// and 10,000) into a 1024 x 1024 target, beside a bare GL program that draws
// the same triangles with the same placements: one shared cube buffer, a
// minimal lit shader, one model upload and one indexed draw per cube. The
// bare program is the practical limit of one draw per object. A third loop
// draws the same way with the scene's own lit shader, so that shading cost
// and the pass's own cost (traversal, per-node parameter blocks, shader
// choice, per-draw uniform uploads) can be told apart.
//
// Needs a display (Xvfb with Mesa's llvmpipe on the build machines).
#include <benchmark/benchmark.h>

#include "benchhome.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <glad/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "hiddenglwindow.h"
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <dorvalescenetestsupport/offscreentarget.h>

#include <dorvalescene/core/renderflags.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/meshrenderparams.h>
#include <dorvalescene/core/rendercontext.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/shaders/shader.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalescene/nodeutils/lightutils.h>
#include <glutils/glplatformutils.h>
#include <glutils/glshaderutil.h>
#include <logging/logger.h>
#include <sparsedevice/ieventsender.h>

namespace {

constexpr int kTargetSize = 1024;

GLFWwindow* g_window = nullptr;

// The colour and depth target both sides draw into, cleared to dark grey.
class Target {
public:
    bool IsComplete() const { return m_target.IsComplete(); }
    void Begin() const {
        m_target.Bind();
        glEnable(GL_DEPTH_TEST);
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

private:
    qv::test::OffscreenTarget m_target{kTargetSize};
};

// The camera both sides use: 4 units back from a square of cubes that fills
// most of the view.
glm::mat4 ViewProjection() {
    return glm::perspective(glm::radians(45.0f), 1.0f, 0.1f, 100.0f) *
           glm::lookAt(glm::vec3(0.3f, 0.4f, 4.0f), glm::vec3(0.0f), glm::vec3(0, 1, 0));
}

// N cubes on a square grid of side 2.4 units, each a little smaller than its
// cell and turned so three faces show.
std::vector<glm::mat4> Placements(int count) {
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
    const float cell = 2.4f / static_cast<float>(side);
    std::vector<glm::mat4> placements;
    for (int i = 0; i < count; ++i) {
        const float x = -1.2f + cell * (static_cast<float>(i % side) + 0.5f);
        const float y = -1.2f + cell * (static_cast<float>(i / side) + 0.5f);
        glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(x, y, 0.0f));
        model = glm::rotate(model, 0.6f, glm::vec3(1, 1, 0));
        placements.push_back(glm::scale(model, glm::vec3(cell * 0.7f)));
    }
    return placements;
}

// Scene events go nowhere here.
class NullEventSender : public qv::sd::IEventSender {
public:
    void Send(const google::protobuf::MessageLite&) override {}
};

void Finish(benchmark::State& state, int count) {
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cubes"] = count;
}

void ScenePass(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Target target;
    // Goes before the target: what its shader manager still holds is released
    // while the context is current.
    qv::Scene scene;
    if (!target.IsComplete() || !scene.GetShaderManager().InitShaders()) {
        state.SkipWithError("no render target or shaders");
        return;
    }
    {
        scene.InitEventSender(std::make_shared<NullEventSender>());
        if (!scene.InitGfx()) {
            state.SkipWithError("scene graphics failed");
            return;
        }
        qv::LightUtils::CreateDefaultLights(scene.GetSplashSceneGraph());
        auto material = std::make_shared<qv::Material>("bench");
        material->SetDiffuse(glm::vec4(0.8f, 0.4f, 0.2f, 1.0f));
        std::shared_ptr<qv::Mesh> cube = qv::Cube::GetMesh(&scene);
        std::shared_ptr<qv::SceneGraph> room = scene.GetRoomSceneGraph();
        for (const glm::mat4& model : Placements(count)) {
            auto node = std::make_shared<qv::MeshNode>(&scene, "cube", cube,
                                                       std::vector<std::shared_ptr<qv::Material>>{material},
                                                       std::vector<std::shared_ptr<qv::Shader>>{}, qv::Uuid());
            glm::vec3 position(model[3]);
            glm::vec3 scale(glm::length(glm::vec3(model[0])), glm::length(glm::vec3(model[1])),
                            glm::length(glm::vec3(model[2])));
            glm::mat3 rotation(glm::vec3(model[0]) / scale.x, glm::vec3(model[1]) / scale.y,
                               glm::vec3(model[2]) / scale.z);
            node->SetLocalTransform(position, glm::quat_cast(rotation));
            node->SetLocalScale(scale);
            node->ConfigureShaders();
            room->AddTopLevelNode(node);
        }
        scene.Update(0);
        auto camera = std::make_shared<qv::Camera>(&scene, "bench", kTargetSize, kTargetSize, 45.0f, 0.1f, 100.0f);
        camera->SetLocalPosition({0.3f, 0.4f, 4.0f});
        qv::RenderFlags flags;
        const glm::mat4 viewProjection = ViewProjection();
        for (auto _ : state) {
            target.Begin();
            if (!scene.RenderScene(camera, viewProjection, 1, flags)) {
                state.SkipWithError("the render pass failed");
                break;
            }
            glFinish();
        }
        Finish(state, count);
    }
    scene.GetShaderManager().ClearGfx();
}

constexpr char kBareVertex[] = R"(#version 400 core
layout(location = 0) in vec3 position;
layout(location = 2) in vec3 normal;
uniform mat4 model;
uniform mat4 view_proj;
out vec3 world_normal;
void main() {
    world_normal = mat3(model) * normal;
    gl_Position = view_proj * model * vec4(position, 1.0);
}
)";

constexpr char kBareFragment[] = R"(#version 400 core
in vec3 world_normal;
uniform vec4 diffuse_color;
out vec4 color;
void main() {
    float lambert = max(dot(normalize(world_normal), normalize(vec3(-0.4, 0.6, 0.7))), 0.0);
    color = vec4(diffuse_color.rgb * (0.2 + 0.8 * lambert), diffuse_color.a);
}
)";

void BareProgram(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Target target;
    const GLuint vertex = qv::GLCompileShader(kBareVertex, GL_VERTEX_SHADER);
    const GLuint fragment = qv::GLCompileShader(kBareFragment, GL_FRAGMENT_SHADER);
    const GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!target.IsComplete() || vertex == 0 || fragment == 0 || linked != GL_TRUE) {
        state.SkipWithError("no render target or program");
        return;
    }
    // The same triangles as the scene's cube.
    const qv::PrimitiveGeometry& cube = qv::Cube::GetGeometry();
    GLuint vao = 0;
    GLuint buffers[3] = {};
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(3, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(cube.positions.size() * sizeof(glm::vec3)),
                 cube.positions.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(cube.normals.size() * sizeof(glm::vec3)),
                 cube.normals.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[2]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(cube.indices.size() * sizeof(uint32_t)),
                 cube.indices.data(), GL_STATIC_DRAW);
    glBindVertexArray(0);

    const std::vector<glm::mat4> placements = Placements(count);
    const glm::mat4 viewProjection = ViewProjection();
    const GLint modelLocation = glGetUniformLocation(program, "model");
    const GLint viewProjLocation = glGetUniformLocation(program, "view_proj");
    const GLint colorLocation = glGetUniformLocation(program, "diffuse_color");
    const auto indexCount = static_cast<GLsizei>(cube.indices.size());
    for (auto _ : state) {
        target.Begin();
        glUseProgram(program);
        glUniformMatrix4fv(viewProjLocation, 1, GL_FALSE, glm::value_ptr(viewProjection));
        glUniform4f(colorLocation, 0.8f, 0.4f, 0.2f, 1.0f);
        glBindVertexArray(vao);
        for (const glm::mat4& model : placements) {
            glUniformMatrix4fv(modelLocation, 1, GL_FALSE, glm::value_ptr(model));
            glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_INT, nullptr);
        }
        glBindVertexArray(0);
        glFinish();
    }
    Finish(state, count);
    glDeleteBuffers(3, buffers);
    glDeleteVertexArrays(1, &vao);
    glDeleteProgram(program);
    glDeleteShader(vertex);
    glDeleteShader(fragment);
}

// The scene's "LitVertColor" shader with its uniforms set once per frame and
// the cube entry's own draw, one model upload per cube, outside the pass.
void BareLoopSceneShader(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Target target;
    // Goes before the target: what its shader manager still holds is released
    // while the context is current.
    qv::Scene scene;
    if (!target.IsComplete() || !scene.GetShaderManager().InitShaders()) {
        state.SkipWithError("no render target or shaders");
        return;
    }
    {
        scene.InitEventSender(std::make_shared<NullEventSender>());
        qv::LightUtils::CreateDefaultLights(scene.GetSplashSceneGraph());
        std::shared_ptr<qv::Shader> shader = scene.GetShaderManager().GetShaderByName("LitVertColor");
        std::shared_ptr<qv::Mesh> cube = qv::Cube::GetMesh(&scene);
        std::shared_ptr<qv::MeshEntry> entry = cube->GetMeshEntries().front();
        auto material = std::make_shared<qv::Material>("bench");
        material->SetDiffuse(glm::vec4(0.8f, 0.4f, 0.2f, 1.0f));
        auto camera = std::make_shared<qv::Camera>(&scene, "bench", kTargetSize, kTargetSize, 45.0f, 0.1f, 100.0f);
        camera->SetLocalPosition({0.3f, 0.4f, 4.0f});
        qv::RenderContext context;
        context.camera = camera;
        context.viewProjection = ViewProjection();
        context.lights = scene.GetSplashSceneGraph()->GetLightNodes();
        qv::MeshRenderParams params;
        params.renderContext = &context;
        params.materials = {material};
        const std::vector<glm::mat4> placements = Placements(count);
        if (!shader || !cube->InitGfx()) {
            state.SkipWithError("no scene shader or cube graphics");
            return;
        }
        const GLint modelLocation = shader->GetUniformID("model");
        for (auto _ : state) {
            target.Begin();
            shader->Use();
            shader->SetUniforms(params, 0);
            for (const glm::mat4& model : placements) {
                glUniformMatrix4fv(modelLocation, 1, GL_FALSE, glm::value_ptr(model));
                entry->Render(GL_TRIANGLES);
            }
            glFinish();
        }
        Finish(state, count);
    }
    scene.GetShaderManager().ClearGfx();
}

BENCHMARK(ScenePass)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareProgram)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareLoopSceneShader)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the home directory.
    qv::bench::UsePrivateHome();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Per-entry build records are verbose; the pass's own warnings still show.
    qv::Logger::Get().SetVerbosity(qv::kLogWarning);
    g_window = qv::bench::CreateHiddenGLWindow("scenerender_bench");
    if (g_window == nullptr) {
        // Skipped, not failed: the other benchmarks of a run still go on.
        std::fprintf(stderr, "scenerender_bench: skipped, no OpenGL 4.1 context (is DISPLAY set?)\n");
        return 0;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qv::bench::DestroyHiddenGLWindow(g_window);
    return 0;
}
