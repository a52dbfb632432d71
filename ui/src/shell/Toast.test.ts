import { describe, expect, it } from 'vitest'
import { toastBottom, type Box } from './Toast'

const view = { width: 720, height: 480 }
const size = { width: 300, height: 40 }
// A row across the whole window from `top` to `bottom`.
const across = (top: number, bottom: number): Box => ({ left: 0, right: 720, top, bottom })

describe('where a toast goes', () => {
  it.each([
    { name: 'nothing in the way: its corner', rows: [], bottom: 20 },
    { name: 'a row beside it, not under it, changes nothing', rows: [{ left: 0, right: 380, top: 420, bottom: 470 }], bottom: 20 },
    { name: 'a bar along the foot: just above it', rows: [across(400, 470)], bottom: 88 },
    { name: 'a panel and the video\'s controls above it: above both', rows: [across(350, 480), across(290, 345)], bottom: 198 },
    { name: 'room between two rows: there, the nearest to its corner', rows: [across(350, 480), across(200, 250)], bottom: 138 },
    { name: 'no free height: where it covers the least', rows: [across(0, 300), across(330, 480)], bottom: 132 },
    { name: 'no height better than another: its corner', rows: [across(0, 300), across(310, 480)], bottom: 20 },
  ])('$name', ({ rows, bottom }) => {
    expect(toastBottom(view, size, rows)).toBe(bottom)
  })
})
