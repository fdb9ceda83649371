// SPDX-License-Identifier: MIT
// The few UnityEngine types the package's sample uses, with Unity's
// signatures, so the sample is compiled against them outside Unity.
namespace UnityEngine
{
    public struct Vector3
    {
        public float x, y, z;
        public Vector3(float x, float y, float z) { this.x = x; this.y = y; this.z = z; }
    }

    public class Transform
    {
        public Vector3 position { get; set; }
    }

    public class Object
    {
        public static T Instantiate<T>(T original) where T : Object { return original; }
        public static void Destroy(Object obj) { }
    }

    public enum PrimitiveType { Sphere, Capsule, Cylinder, Cube, Plane, Quad }

    public sealed class GameObject : Object
    {
        public Transform transform { get { return null; } }
        public static GameObject CreatePrimitive(PrimitiveType type) { return new GameObject(); }
    }

    public class Component : Object
    {
        public Transform transform { get { return null; } }
        public GameObject gameObject { get { return null; } }
    }

    public class Behaviour : Component
    {
        public bool enabled { get; set; }
    }

    public struct Rect
    {
        public Rect(float x, float y, float width, float height) { }
    }

    public static class GUI
    {
        public static void Label(Rect position, string text) { }
    }

    public static class Time
    {
        public static float realtimeSinceStartup { get { return 0; } }
        public static float deltaTime { get { return 0; } }
    }

    public class MonoBehaviour : Behaviour { }

    public static class Debug
    {
        public static void Log(object message) { }
        public static void LogWarning(object message) { }
    }
}
