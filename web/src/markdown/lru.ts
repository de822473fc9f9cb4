// A least-recently-used map bounded by entry count and by a total size (the
// renderer counts characters). A value larger than the size bound on its own
// is not stored.
export class LruCache<K, V> {
  private readonly map = new Map<K, V>()
  private total = 0

  constructor(
    private readonly maxEntries: number,
    private readonly maxSize: number,
    private readonly sizeOf: (key: K, value: V) => number = () => 0,
  ) {}

  get size(): number {
    return this.map.size
  }

  get stored(): number {
    return this.total
  }

  get(key: K): V | undefined {
    if (!this.map.has(key)) return undefined
    const v = this.map.get(key)!
    this.map.delete(key)
    this.map.set(key, v)
    return v
  }

  has(key: K): boolean {
    return this.map.has(key)
  }

  set(key: K, value: V): void {
    this.delete(key)
    const size = this.sizeOf(key, value)
    if (size > this.maxSize) return
    this.map.set(key, value)
    this.total += size
    for (const [k, v] of this.map) {
      if (this.map.size <= this.maxEntries && this.total <= this.maxSize) break
      this.map.delete(k)
      this.total -= this.sizeOf(k, v)
    }
  }

  delete(key: K): void {
    if (!this.map.has(key)) return
    this.total -= this.sizeOf(key, this.map.get(key)!)
    this.map.delete(key)
  }
}
